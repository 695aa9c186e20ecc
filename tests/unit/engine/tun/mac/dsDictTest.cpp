/*
 * Tests DSDict, which edits one dictionary stored under a key in a dynamic store for an owner
 * prefix ("me") and records original values under owner-prefixed Orig keys, so that a later
 * instance can put them back. The order of calls shown is will_modify, then backup_orig for a key,
 * then mod_set_*, then push_to_store, which returns true only when it actually wrote. restore_orig
 * followed by push_to_store returns the dictionary to its original form. Each test uses a fresh
 * TempStore from the fixture.
 */
#include <gtest/gtest.h>

#include "engine/tun/mac/dsDict.h"
#include "tests/unit/engine/tun/mac/storeFixture.h"

namespace hxproxy {
namespace {

using CF::Array;
using CF::Dict;
using CF::Value;

const std::string kKey = "Setup:/Network/Service/TEST/DNS";

class DSDictTest : public ::testing::Test {
protected:
    hxtest::TempStore temp;
    // Each test gets a new store connection; read() dereferences the copy, so it assumes the key
    // exists.
    CF::Store store = CF::dynamic_store_create("test");
    Dict read() { return *CF::dynamic_store_copy_dict(store, kKey); }
};

TEST_F(DSDictTest, MissingEntryIsSavedAsDeleteMarkerAndRestoredAway) {
    // SearchOrder is absent at first, so its backup is the delete marker, and restoring removes
    // SearchOrder instead of setting a value.
    store->setValue(kKey, Dict{{"ServerAddresses", Value(Array{Value("192.0.2.53")})}});
    {
        DSDict d(store, "me", kKey);
        d.will_modify();
        d.backup_orig("SearchOrder", true);
        d.mod_set_int("SearchOrder", 5000);
        EXPECT_TRUE(d.push_to_store());
    }
    Dict now = read();
    EXPECT_EQ(now.at("meOrigSearchOrder"), Value("meDeleteValue"));
    EXPECT_EQ(now.at("SearchOrder"), Value(5000));
    {
        DSDict d(store, "me", kKey);
        d.restore_orig();
        EXPECT_TRUE(d.push_to_store());
    }
    EXPECT_EQ(read(), (Dict{{"ServerAddresses", Value(Array{Value("192.0.2.53")})}}));
}

TEST_F(DSDictTest, FirstBackupSurvivesLaterChanges) {
    store->setValue(kKey, Dict{{"SearchOrder", Value(1)}});
    // The second round backs up again, but the saved original stays 1 rather than becoming 5000.
    for (int v : {5000, 6000}) {
        DSDict d(store, "me", kKey);
        d.will_modify();
        d.backup_orig("SearchOrder", true);
        d.mod_set_int("SearchOrder", v);
        d.push_to_store();
    }
    EXPECT_EQ(read().at("meOrigSearchOrder"), Value(1));
    DSDict d(store, "me", kKey);
    d.restore_orig();
    d.push_to_store();
    EXPECT_EQ(read(), (Dict{{"SearchOrder", Value(1)}}));
}

TEST_F(DSDictTest, RestoreBringsBackRemovedEntriesAndLeavesOtherOwners) {
    // otherOrigX uses another owner's prefix, so restoring as "me" must leave it in place.
    store->setValue(
        kKey, Dict{{"SearchDomains", Value(Array{Value("corp.example")})}, {"otherOrigX", Value("kept")}});
    {
        DSDict d(store, "me", kKey);
        d.will_modify();
        d.backup_orig("SearchDomains", true);  // removed, nothing set in its place
        d.push_to_store();
    }
    // A backed-up key with nothing set in its place is absent after the push.
    EXPECT_EQ(read().count("SearchDomains"), 0u);
    DSDict d(store, "me", kKey);
    d.restore_orig();
    d.push_to_store();
    EXPECT_EQ(read(),
              (Dict{{"SearchDomains", Value(Array{Value("corp.example")})}, {"otherOrigX", Value("kept")}}));
}

TEST_F(DSDictTest, UnchangedCopyIsNotWritten) {
    // push_to_store returns false when nothing was modified and also when the modified values
    // equal the originals (1 to 1); once SearchOrder really differs (2), remove_from_store refuses
    // and throws, while an untouched instance deletes the whole key.
    store->setValue(kKey, Dict{{"SearchOrder", Value(1)}});
    DSDict d(store, "me", kKey);
    EXPECT_FALSE(d.push_to_store());
    d.will_modify();
    d.mod_set_int("SearchOrder", 1);
    EXPECT_FALSE(d.push_to_store());
    d.mod_set_int("SearchOrder", 2);
    EXPECT_THROW(d.remove_from_store(), DSDict::dsdict_error);
    try {
        d.remove_from_store();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "dsdict_error: internal error: remove_from_store called on modified dict");
    }
    DSDict untouched(store, "me", kKey);
    EXPECT_TRUE(untouched.remove_from_store());
    EXPECT_FALSE(store->copyValue(kKey).has_value());
}

TEST_F(DSDictTest, DumpText) {
    // The dump shows the key, the ORIG dictionary (empty because the store has no entry for the
    // key here), and a MODIFIED line only after will_modify.
    DSDict d(store, "me", kKey);
    EXPECT_EQ(d.to_string(), "*** DSDict " + kKey + "\nORIG {}\n");
    d.will_modify();
    d.mod_set_str("a", "b");
    EXPECT_EQ(d.to_string(), "*** DSDict " + kKey + "\nORIG {}\nMODIFIED {a = \"b\"}\n");
}

TEST_F(DSDictTest, StoreSurvivesAProcessRestart) {
    // The value written through one connection is visible through a newly created one, so the
    // store's contents outlive a single connection.
    store->setValue(kKey, Dict{{"n", Value(1)}});
    // A second connection (as a later run would open) reads the file afresh.
    auto other = CF::dynamic_store_create("later");
    EXPECT_EQ(*CF::dynamic_store_copy_dict(other, kKey), (Dict{{"n", Value(1)}}));
}

}  // namespace
}  // namespace hxproxy
