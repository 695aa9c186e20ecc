// The login generation a control object's flows watch: each watcher is told
// once, at the first advance after it watched, and only while it lives.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/session/loginGeneration.h"

namespace {

using hxproxy::LoginGeneration;

struct Flow {
    int told = 0;
    void onReplaced() { ++told; }
};

TEST(LoginGenerationTest, EachWatcherIsToldOnceWhileItLives) {
    LoginGeneration logins;
    auto kept = std::make_shared<Flow>();
    auto ended = std::make_shared<Flow>();
    EXPECT_EQ(logins.watch(kept, &Flow::onReplaced), 0u);
    logins.watch(ended, &Flow::onReplaced);
    // A flow that ended without a new login is not called.
    ended.reset();

    EXPECT_EQ(logins.advance(), 1u);
    EXPECT_EQ(kept->told, 1);
    EXPECT_EQ(logins.advance(), 2u);
    EXPECT_EQ(kept->told, 1) << "bound to the first login only";
    EXPECT_EQ(logins.current(), 2u);
}

TEST(LoginGenerationTest, AWatcherAddedWhileTheLoginIsReplacedWatchesTheNewOne) {
    LoginGeneration logins;
    auto later = std::make_shared<Flow>();
    auto first = std::make_shared<Flow>();
    uint64_t boundTo = 0;
    logins.watch(std::weak_ptr<const void>(first), [&] {
        ++first->told;
        boundTo = logins.watch(later, &Flow::onReplaced);
    });
    logins.advance();
    EXPECT_EQ(first->told, 1);
    EXPECT_EQ(boundTo, 1u);
    EXPECT_EQ(later->told, 0) << "not told of the replacement it was made in";
    logins.advance();
    EXPECT_EQ(later->told, 1);
}

// A return to service under the same login tells only what waited for the
// return; what is bound to the login waits for the next one, whose advance
// is a return too.
TEST(LoginGenerationTest, AReturnUnderTheSameLoginTellsOnlyWhatWaitedForIt) {
    LoginGeneration logins;
    auto bound = std::make_shared<Flow>();
    auto standIn = std::make_shared<Flow>();
    auto laterStandIn = std::make_shared<Flow>();
    logins.watch(bound, &Flow::onReplaced);
    logins.watchUntilBack(std::weak_ptr<const void>(standIn), [&] { ++standIn->told; });

    logins.backInService();
    EXPECT_EQ(standIn->told, 1);
    EXPECT_EQ(bound->told, 0) << "the login is the same";
    EXPECT_EQ(logins.current(), 0u);
    logins.backInService();
    EXPECT_EQ(standIn->told, 1) << "told once";

    logins.watchUntilBack(std::weak_ptr<const void>(laterStandIn), [&] { ++laterStandIn->told; });
    logins.advance();
    EXPECT_EQ(bound->told, 1);
    EXPECT_EQ(laterStandIn->told, 1);
    EXPECT_EQ(standIn->told, 1);
}

// A login given up ends what is bound to it; what stands in for the object
// is the only way left and waits for the object's return.
TEST(LoginGenerationTest, AGivenUpLoginEndsWhatIsBoundToItAndLeavesTheStandInsToTheReturn) {
    LoginGeneration logins;
    auto bound = std::make_shared<Flow>();
    auto standIn = std::make_shared<Flow>();
    logins.watch(bound, &Flow::onReplaced);
    logins.watchUntilBack(std::weak_ptr<const void>(standIn), [&] { ++standIn->told; });

    EXPECT_EQ(logins.giveUp(), 1u);
    EXPECT_EQ(bound->told, 1);
    EXPECT_EQ(standIn->told, 0);
    EXPECT_EQ(logins.current(), 1u);
    logins.advance();
    EXPECT_EQ(bound->told, 1) << "told once";
    EXPECT_EQ(standIn->told, 1) << "the next login is a return";
}

}  // namespace
