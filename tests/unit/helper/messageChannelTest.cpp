// The message channel shared with the application: one file per known
// identifier, whole messages, private files, and the doorbell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "helper/helperLog.h"
#include "helper/messageChannel.h"
#include "tests/support/wait.h"

#include <mutex>
#include <vector>

using helper::MessageChannel;
using helper::MessageChannelWatcher;
using nlohmann::json;

namespace {

// Each test gets a fresh temporary container and a log sink that drops every line; TearDown
// deletes the container and restores the default sink.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hx-channel-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_container = tmpl;
        helper::setHelperLogSink([](const std::string&) {});
    }
    void TearDown() override {
        std::filesystem::remove_all(m_container);
        helper::setHelperLogSink(nullptr);
    }
    std::string m_container;
};

}  // namespace

TEST_F(Channel, LatestMessagePerIdentifierSurvivesReopening) {
    MessageChannel channel(m_container, std::nullopt);
    ASSERT_TRUE(channel.isOpen());
    EXPECT_FALSE(channel.read(helper::kAccLogMessageNotification));
    ASSERT_TRUE(channel.post(json{{"status", 3}}, helper::kAccStatusChangeMessageNotification));
    // Posting again to the same identifier replaces the earlier message, so only the second
    // document can be read back.
    ASSERT_TRUE(channel.post(json{{"status", 3}, {"eventName", "CONNECTING"}},
                             helper::kAccStatusChangeMessageNotification));
    ASSERT_TRUE(channel.post("日志 line", helper::kAccLogMessageNotification));

    // A second channel on the same container reads what the first wrote, so messages are held in
    // the files and not in the object.
    MessageChannel again(m_container, std::nullopt);
    EXPECT_EQ(again.read(helper::kAccStatusChangeMessageNotification),
              (json{{"status", 3}, {"eventName", "CONNECTING"}}));
    EXPECT_EQ(again.read(helper::kAccLogMessageNotification), json("日志 line"));

    again.clearAll();
    // Clearing through `again` empties what `channel` reads, because both use the same files.
    for (const char* id : MessageChannel::identifiers()) EXPECT_FALSE(channel.read(id)) << id;
}

TEST_F(Channel, OnlyTheSixIdentifiersAreAccepted) {
    MessageChannel channel(m_container, std::nullopt);
    // None of these is one of the known identifiers, including a parent-path and a slash form, so
    // each must be refused both for posting and reading.
    for (const char* id : {"", "kAccOther", "../escape", "kAccLogMessageNotification/x", ".hidden"}) {
        EXPECT_FALSE(channel.post("x", id)) << id;
        EXPECT_FALSE(channel.read(id)) << id;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(channel.directory()),
                            std::filesystem::directory_iterator()),
              0);
    // The parent-path identifier must not have created a file outside the channel directory.
    EXPECT_FALSE(std::filesystem::exists(m_container + "/escape.json"));
}

TEST_F(Channel, FilesAndDirectoryAreNotWorldReadable) {
    MessageChannel channel(m_container, std::nullopt);
    ASSERT_TRUE(channel.post(json{{"k", "v"}}, helper::kAccUploadDataNotification));
    struct stat st {};
    ASSERT_EQ(::stat((channel.directory() + "/kAccUploadDataNotification.json").c_str(), &st), 0);
    // Without a group the message is owner-only, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(channel.directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    // Giving the process's own group makes later posts group-readable (0640) and owned by that
    // group; the path is built from `channel`, showing both objects share one directory.
    MessageChannel shared(m_container, ::getegid());
    ASSERT_TRUE(shared.post(json{{"k", "v"}}, helper::kAccUploadDataNotification));
    ASSERT_EQ(::stat((channel.directory() + "/kAccUploadDataNotification.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, ::getegid());
}

TEST_F(Channel, UnreadableContentReadsAsNothing) {
    MessageChannel channel(m_container, std::nullopt);
    std::ofstream(channel.directory() + "/kAccPingResultNotification.json") << "{broken";
    EXPECT_FALSE(channel.read(helper::kAccPingResultNotification));
    // Two hundred nested arrays form well-formed JSON, yet they too must read as nothing.
    std::ofstream(channel.directory() + "/kAccPingResultNotification.json")
        << std::string(200, '[') << std::string(200, ']');
    EXPECT_FALSE(channel.read(helper::kAccPingResultNotification));
}

TEST_F(Channel, DoorbellNamesEachPostedIdentifierInOrder) {
    MessageChannel channel(m_container, std::nullopt);
    // The watcher is opened before the posts, so it sees every one of them.
    MessageChannelWatcher watcher(channel.directory());
    ASSERT_TRUE(watcher.isOpen());
    channel.post(json{{"status", 3}}, helper::kAccStatusChangeMessageNotification);
    channel.post("line", helper::kAccLogMessageNotification);
    channel.clearAll();
    EXPECT_EQ(watcher.wait(std::chrono::seconds(2)),
              std::string(helper::kAccStatusChangeMessageNotification));
    EXPECT_EQ(watcher.wait(std::chrono::seconds(2)), std::string(helper::kAccLogMessageNotification));
    // clearAll must not ring the doorbell, so after the two posts nothing more arrives.
    EXPECT_FALSE(watcher.wait(std::chrono::milliseconds(100))) << "clearing rings no doorbell";
}

// Values of login_token, password and Login-Credential become ***, even with an escaped quote
// inside or outside a full document; keys that merely contain "token", plain strings and an
// unterminated value stay unchanged.
TEST(MaskSecrets, MasksSecretValuesInDocumentsAndFragments) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"client":{"login_token":"tok-abc","mode":8,"password":"p w"}})",
         R"({"client":{"login_token":"***","mode":8,"password":"***"}})"},
        {"下发参数:{\n    \"login_token\" : \"tok\",\n    \"user\": \"alice\"\n}",
         "下发参数:{\n    \"login_token\" : \"***\",\n    \"user\": \"alice\"\n}"},
        {R"(login with "Login-Credential":"abc\"def" done)", R"(login with "Login-Credential":"***" done)"},
        {R"({"tokenCount":3,"items":["token","x"]})", R"({"tokenCount":3,"items":["token","x"]})"},
        {"plain line without secrets", "plain line without secrets"},
        {R"(unterminated "password":"abc)", R"(unterminated "password":"abc)"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper::maskSecrets(c.in), c.out) << c.in;
}

TEST_F(Channel, ListenerRunsTheClosureOfEachIdentifierEvenBeforeTheDirectoryExists) {
    std::string directory = m_container + "/" + helper::kChannelDirectory;
    // The listener is made before the channel directory exists.
    helper::MessageChannelListener listener(directory);
    std::mutex mutex;
    std::vector<std::string> rung;
    for (const char* id : MessageChannel::identifiers()) {
        // The upload identifier gets no closure, so posting it must trigger none.
        if (std::string(id) == helper::kAccUploadDataNotification) continue;  // nobody listens to it
        // The identifier is captured by value because the loop variable changes after the closure
        // is stored.
        listener.addListener(id, [&, id] {
            std::lock_guard<std::mutex> lock(mutex);
            rung.emplace_back(id);
        });
    }
    ASSERT_TRUE(listener.start());
    // start succeeds even though it cannot watch yet, since the directory is missing.
    EXPECT_FALSE(listener.isWatching());
    MessageChannel channel(m_container, std::nullopt);
    // Constructing the channel creates the directory, and the listener must then begin watching on
    // its own.
    ASSERT_TRUE(hxtest::waitFor([&] { return listener.isWatching(); }));
    channel.post(json{{"status", 3}}, helper::kAccStatusChangeMessageNotification);
    channel.post(json{{"x", 1}}, helper::kAccUploadDataNotification);
    channel.post("line", helper::kAccLogMessageNotification);
    ASSERT_TRUE(hxtest::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return rung.size() >= 2;
    }));
    listener.stop();
    // Exact equality shows that the upload post triggered nothing and that the closures ran in
    // posting order.
    EXPECT_EQ(rung, (std::vector<std::string>{helper::kAccStatusChangeMessageNotification,
                                              helper::kAccLogMessageNotification}));
}
