// The tun client and its engine-side owner where no device is needed: the
// frame, option and share-parameter failures, and the packet filter.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "engine/common/publicDns.h"
#include "engine/tun/client/frameInit.h"
#include "engine/tun/client/myTunClient.h"
#include "engine/tun/persist/tunPersist.h"

namespace hxproxy {
namespace {

// Records what the client hands to the owner side: packets, (code, message) error pairs and tun-up
// calls. Setting copies makes it claim to copy and keep no packets, so a test can tell whether
// buffer ownership passed to it.
struct Recorder : TunInputCallbacks {
    std::vector<BufferPtr> packets;
    std::vector<std::pair<uint32_t, std::string>> errors;
    int ups = 0;
    bool copies = false;
    void onTunPacket(BufferPtr buf) override {
        // With copies set, the buffer is dropped here, because copiesPackets() has just told the
        // client that the input copies.
        if (!copies) packets.push_back(std::move(buf));
    }
    bool copiesPackets() const override { return copies; }
    void onTunUp(TunClient*) override { ++ups; }
    void onTunError(uint32_t code, const std::string& message, bool fatal) override {
        // Every error the client reports in these tests is expected to be fatal. A non-fatal one
        // fails the test but is still recorded.
        EXPECT_TRUE(fatal);
        errors.emplace_back(code, message);
    }
};

// Comma-separated options in the form start() and parse_csv_static take. The DNS server comes from
// getPublicDnsServer, so expectations built from it follow the same value.
std::string defaultOptions() {
    return "dhcp-option DNS " + getPublicDnsServer() +
           ",route-gateway 10.10.10.1,topology subnet,ifconfig 10.10.10.2 255.255.255.0,peer-id 12014848,"
           "route 6.6.6.6/32,route 1.0.0.0/8";
}

// Checks the adjusted capacity of every context, then single per-context values for a 1500-byte
// MTU. The last two calls show context 8's payload following the 1000 passed in, and context 6's
// payload changing with the 9000 MTU.
TEST(FrameInit, ContextsOfTheTunClient) {
    Frame::Ptr f = frame_init(true, 1500, 65535, true);
    for (size_t i = 0; i < Frame::kContextCount; ++i) EXPECT_EQ((*f)[i].adjustedCapacity(), 3088u) << i;
    EXPECT_EQ((*f)[6].payload(), 2048u);
    EXPECT_EQ((*f)[6].headroom(), 512u);
    EXPECT_EQ((*f)[5].alignAdjust(), 3u);
    EXPECT_EQ((*f)[4].alignAdjust(), 1u);
    EXPECT_EQ((*f)[11].bufferFlags(), uint32_t(BUF_GROW));
    EXPECT_EQ(frame_init(false, 1500, 1000, false)->operator[](8).payload(), 1000u);
    EXPECT_EQ(frame_init(false, 9000, 65535, false)->operator[](6).payload(), 9512u);
}

class MyTunClientTest : public ::testing::Test {
protected:
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    Recorder rec;
    // Declared last, so it is destroyed first; the recorder and io context it points at outlive
    // it.
    RCPtr<MyTunClient> client{new MyTunClient(io, &rec)};
};

TEST_F(MyTunClientTest, OptionErrorsReachTheOwnerOnce) {
    client->configure();
    // A malformed option list makes start() return false and reports one error with code 17
    // through the recorder.
    EXPECT_FALSE(client->start("route 1.0.0.0/8," + std::string(65, 'd') + " 1", IP::Addr()));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].first, 17u);
    // The second failure has a different cause, so the count staying at one cannot come from
    // repeated identical input.
    EXPECT_FALSE(client->start(std::string(300000, 'x'), IP::Addr()));
    EXPECT_EQ(rec.errors.size(), 1u);  // only the first error goes on
}

TEST_F(MyTunClientTest, ShortShareParamsFailTheStartBeforeAnyChange) {
    client->configure();
    // The share_params line has fewer fields than required, yet start() returns true. The failure
    // arrives only through onTunError, so the test checks the recorder rather than the return
    // value.
    ASSERT_TRUE(client->start(defaultOptions() + ",share_params eth0 10.5.0.1 10.5.0.2",
                              IP::Addr::from_string("10.10.10.2")));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].first, 17u);
    EXPECT_EQ(rec.errors[0].second.rfind("option_error: ", 0), 0u) << rec.errors[0].second;
    // Nothing came up: there is no onTunUp call, the name is still "UNDEF_TUN" and there is no
    // IPv6 address.
    EXPECT_EQ(rec.ups, 0);
    ASSERT_NE(client->client(), nullptr);
    EXPECT_EQ(client->client()->tun_name(), "UNDEF_TUN");
    EXPECT_EQ(client->client()->vip6(), "");
    BufferPtr buf = BufferAllocated::create(64, 0);
    buf->write(reinterpret_cast<const uint8_t*>("E"), 1);
    // A client whose start failed refuses to send, even a one-byte buffer.
    EXPECT_FALSE(client->client()->send(*buf));
    client->client()->stop();  // idempotent after a failed start
}

TEST_F(MyTunClientTest, OnlyIPv4PacketsReachTheOwner) {
    // Builds n bytes whose first byte is `first` and whose other bytes are zero. 0x60 carries IP
    // version 6; 0x45 carries version 4 with a 5-word (20-byte) header.
    auto make = [](uint8_t first, size_t n) {
        BufferPtr b = BufferAllocated::create(64, 0);
        for (size_t i = 0; i < n; ++i) b->push_back(i ? 0 : first);
        return b;
    };
    BufferPtr v6 = make(0x60, 40), v4 = make(0x45, 20), empty = make(0, 0);
    // IPv6 and empty buffers are dropped before the owner is called.
    client->on_packet(v6);
    client->on_packet(empty);
    EXPECT_TRUE(rec.packets.empty());
    // The raw address is kept before the move so the test can compare identity afterwards.
    BufferAllocated* storage = v4.get();
    client->on_packet(std::move(v4));
    ASSERT_EQ(rec.packets.size(), 1u);
    EXPECT_EQ(rec.packets[0].get(), storage);  // taken, not copied
}

TEST_F(MyTunClientTest, TheReaderLendsOnlyWhileTheInputCopies) {
    // The answer is read from the input each time, not cached: flipping rec.copies changes it at
    // once.
    EXPECT_FALSE(client->copies_packets());
    rec.copies = true;
    EXPECT_TRUE(client->copies_packets());
}

// Counts on_before_setup calls and collects error codes, so each start attempt's pass through the
// set-up can be seen.
struct RecordingParent : TunClientParent {
    std::vector<uint32_t> codes;
    int beforeSetup = 0;
    void on_packet(BufferPtr) override {}
    void on_error(uint32_t code, const std::string&, bool) override { codes.push_back(code); }
    void on_before_setup() override { ++beforeSetup; }
    void on_connected() override {}
};

TEST(TunMacClient, AFailedStartCanBeRetried) {
    boost::asio::io_context io;
    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    RecordingParent parent;
    // parent and io are locals declared before client, so both outlive it.
    TunClient::Ptr client = config->new_client(io, parent);
    // share_params with a single field, too short to use.
    const OptionList opt = OptionList::parse_csv_static(defaultOptions() + ",share_params eth0 10.5.0.1");
    client->start(opt, IP::Addr());
    // Return values are ignored. The codes {17, 17} and two before-setup calls show the second
    // attempt ran in full after the first one failed.
    client->start(opt, IP::Addr());
    EXPECT_EQ(parent.codes, (std::vector<uint32_t>{17, 17}));
    EXPECT_EQ(parent.beforeSetup, 2);
}

// A stand-in device object: persistence decisions only look at its presence.
struct FakeObject {
    explicit FakeObject(int* closed) : closed(closed) {}
    ~FakeObject() { ++*closed; }
    int* closed;
};

// A builder that declines persistence, passed to a persist object to show that nothing saved is
// offered for reuse.
struct NoPersistBuilder : TunBuilderBase {
    bool tun_builder_persist() override { return false; }
};

TEST(TunPersist, ReuseOnlyForTheSameCapturedSettings) {
    using Persist = TunPersistTemplate<FakeObject>;
    const OptionList opt = OptionList::parse_csv_static(defaultOptions());
    const OptionList other = OptionList::parse_csv_static(defaultOptions() + ",route 9.9.9.0/24");
    const IP::Addr server = IP::Addr::from_string("10.10.10.2");
    TunProp::Config prop;
    int closed = 0;

    Persist::Ptr shortTerm(new Persist(false, false, nullptr));
    EXPECT_FALSE(shortTerm->can_reuse(server, prop, opt));
    // The call returns false, but the object is not destroyed here: closed is only 1 after
    // longTerm's close and reaches 2 when shortTerm is reset.
    EXPECT_FALSE(shortTerm->save_state(std::make_unique<FakeObject>(&closed), TunProp::State::Ptr()));

    Persist::Ptr longTerm(new Persist(true, false, nullptr));
    EXPECT_FALSE(longTerm->can_reuse(server, prop, opt));  // nothing saved yet
    EXPECT_TRUE(longTerm->save_state(std::make_unique<FakeObject>(&closed),
                                     TunProp::State::Ptr(new TunProp::State())));
    // Reuse needs both a saved object and identical options. The extra route in `other` is enough
    // to refuse.
    EXPECT_TRUE(longTerm->can_reuse(server, prop, opt));
    EXPECT_FALSE(longTerm->can_reuse(server, prop, other));
    // Destroys the held object (closed goes from 0 to 1), and afterwards nothing can be reused.
    longTerm->close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(longTerm->can_reuse(server, prop, opt));

    NoPersistBuilder builder;
    Persist::Ptr refused(new Persist(true, false, &builder));
    refused->can_reuse(server, prop, opt);
    refused->save_state(std::make_unique<FakeObject>(&closed), TunProp::State::Ptr(new TunProp::State()));
    // With the builder refusing persistence, the saved state is never offered for reuse.
    EXPECT_FALSE(refused->can_reuse(server, prop, opt));
    // Dropping shortTerm destroys the object from its earlier save (1 to 2). refused's object is
    // still alive because refused is.
    shortTerm.reset();
    EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace hxproxy
