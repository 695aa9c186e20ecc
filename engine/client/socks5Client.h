// The engine client: the one object through which the helper's front drives
// the acceleration engine. It owns, for one start until its stop, the event
// loop and everything that runs on it; start runs that loop on the caller's
// thread, and every other entry only posts into it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/client/vpnClientBase.h"
#include "engine/flow/proxyMode.h"
#include "engine/flow/uploadEvent.h"
#include "engine/management/subject.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class ManagementPort;
class EngineLoop;

class AccNodeE;
class AsioTimer;
class ControlBase;
class ControlSessionManager;
class DataProcessDelegator;
class InputBase;
class InputManager;
class Intermediary;
class LocalControlSession;

class socks5Client : public VpnClientBase, public clientSessionDelegator, public Observer {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    // Makes and starts the control object of a start. The default,
    // makeControlObject (controlObject.h), builds the object the engine mode
    // asks for; tests put a control session of their own here.
    using ControlFactory = std::function<std::shared_ptr<ControlBase>(
        clientSessionDelegator* delegator, const IoContextPtr& io, proxyModeType mode, uint32_t gameId,
        const std::shared_ptr<AccNodeE>& accNode)>;
    // Makes the packet-processing component of an engine mode in place of the
    // built-in choice; an empty answer means the run has none.
    using DataProcessFactory = std::function<std::shared_ptr<DataProcessDelegator>(
        const IoContextPtr& io, uint32_t mode, uint32_t gameId)>;
    // Makes the packet device of an engine mode in place of the built-in choice.
    using InputFactory = std::function<std::shared_ptr<InputBase>(InputManager& parent,
                                                                  const IoContextPtr& io, uint32_t mode)>;

    static constexpr uint32_t kConfigFailedCode = 201010;
    static constexpr uint32_t kDisconnectedCode = 302005;

    explicit socks5Client(UploadCallback uploadCallback);
    ~socks5Client() override;
    socks5Client(const socks5Client&) = delete;
    socks5Client& operator=(const socks5Client&) = delete;

    // VpnClientBase
    bool start(std::string& config, TunBuilderBase* tunBuilder, const StartCallback& startCallback) override;
    void stop() override;
    void initial(const LogCallback& logCallback) override;
    bool pause() override;
    bool resume(const std::string& localIp) override;
    bool startDivert(const std::string& config) override;
    void deInitial() override;
    ConnectInfo getConnectInfo() override;
    void switchCn2Download(bool on) override;
    void addGame(const std::string& text) override;
    void deleteGame(const std::string& text) override;
    void setConfig(const std::string& text) override;
    void handleCommand(EngineCommand& command) override;

    // clientSessionDelegator
    void onSessionConnected(uint32_t mode, uint32_t gameId) override;
    void onSessionSignedIn(uint32_t mode, uint32_t gameId) override;
    void onSessionClosed() override;
    void uploadEvent(uint32_t code, const std::string& eventName, int32_t value, const std::string& extra,
                     const std::string& message) override;
    void uploadMessage(uint32_t type, const std::string& name, const std::string& text) override;

    // Observer: a batch of closed flows is due.
    void update() override;

    bool createControlSession(proxyModeType mode, uint32_t gameId);
    void startDataProcess(uint32_t mode, uint32_t gameId);
    // Wi-Fi/cellular switching of the run, when the start document asked for it.
    void startNetworkDetection(const IoContextPtr& io, const std::shared_ptr<Intermediary>& intermediary);
    bool isDataProcessStarted() const { return m_dataProcessStarted; }
    void doStop();
    bool onSocketCreated(int32_t fd, bool mobile);

    // Start configuration.
    bool parseConfig(std::string& config);
    void applyRedirectConfig(const std::string& config);
    void getLocalDivertInfo(const std::string& config);
    void makeMultiNetLinkConfig(const std::string& config);
    void resolveDohHost();
    static std::string makeCloseSessionsOperation();
    void applyVip4Address(const std::string& config);
    void mergeMobileCdnConfig(std::string& config);
    void parseNatOpenPort(const std::string& config);

    // Reports and timers.
    void writeSessionInfo(bool final);
    void startSpeedReportTimer();
    void reportSessionSpeed();
    void onPseudoAcceleration();
    void startCn2DownloadReportTimer();
    void reportCn2DownloadInfo();
    static std::string buildCn2DownloadInfo(uint32_t recvBytes);
    void sendControlMessage(uint32_t type, const std::string& text);
    void uploadAccStopInfo();

    // Divert start on the calling thread; startDivert is the front's entry.
    bool doStartDivert(const std::string& config);

    // Runtime operations; the first three run on the engine's loop only.
    void setConfigProcessing(const std::string& text);
    void updateKcpDup(const std::string& text);
    void uploadCoverageFlush();
    static std::string buildCoverageFlushMessage();

    // Games added and removed while the engine runs, and the extra links of a game.
    void addProcessGame(const std::string& text);
    void deleteProcessGame(const std::string& text);
    void startGameLinks(uint32_t gameId);

    // Tests drive the runtime operations against components of their own;
    // call on the engine's loop.
    void setRunComponents(std::shared_ptr<DataProcessDelegator> delegator,
                          std::shared_ptr<Intermediary> intermediary,
                          std::shared_ptr<LocalControlSession> localControlSession);
    bool isDivertStarted() const { return m_divertStarted; }

    // The local management port: a Unix datagram socket open only to root.
    void openManagementPort();
    void closeManagementPort();
    void setManagementSocketPath(const std::string& path);

    void setControlFactory(ControlFactory factory) { m_controlFactory = std::move(factory); }
    void setDataProcessFactory(DataProcessFactory factory) { m_dataProcessFactory = std::move(factory); }
    void setInputFactory(InputFactory factory) { m_inputFactory = std::move(factory); }
    // The packet path of the run; read them on the engine's loop.
    std::shared_ptr<Intermediary> getIntermediary() const { return m_intermediary; }
    std::shared_ptr<InputManager> getInputManager() const;
    std::shared_ptr<DataProcessDelegator> getDataProcessDelegator() const { return m_dataProcessDelegator; }
    // Host name whose address the DNS preparation task resolves.
    void setDohHost(const std::string& host) { m_dohHost = host; }
    std::string getResolverAddress() const;
    IoContextPtr getIoContext() const;
    uint32_t getGameId() const { return m_gameId; }
    uint32_t getMode() const { return m_mode; }
    proxyModeType getProxyMode() const { return m_proxyMode; }
    bool isRunning();
    std::shared_ptr<ControlSessionManager> getControlSessionManager(uint32_t gameId) const;
    std::shared_ptr<AsioTimer> getSpeedReportTimer() const { return m_speedReportTimer; }

private:
    bool runStart(std::string& config, TunBuilderBase* tunBuilder, const StartCallback& startCallback,
                  boost::shared_ptr<EngineLoop>& loop);
    void raise(const std::string& eventName, uint32_t code = 0);
    bool postIfRunning(std::function<void()> task);
    void releaseTimers();
    void releaseLastRun();
    void observeSessionInfo();
    void setInputManager(std::shared_ptr<InputManager> inputManager);
    // Added games' managers that join the packet path once it exists.
    void joinPacketPath(const std::shared_ptr<Intermediary>& intermediary);
    void retireControlSessionManager(uint32_t gameId);
    // Engine mode 14: the nfs input feeds the shared lwIP stack, whose output
    // goes to the control session; up for the run, down in its stop sequence.
    void bringUpNfsStack(const IoContextPtr& io, const std::shared_ptr<Intermediary>& intermediary);
    void takeDownNfsStack();
    void setRunning(bool running);

    UploadCallback m_uploadCallback;
    IoContextPtr m_io;
    std::shared_ptr<DataProcessDelegator> m_dataProcessDelegator;
    std::shared_ptr<DataProcessDelegator> m_httpManager;
    std::shared_ptr<Intermediary> m_intermediary;
    std::shared_ptr<InputManager> m_inputManager;
    std::shared_ptr<LocalControlSession> m_localControlSession;
    std::map<uint32_t, std::shared_ptr<ControlSessionManager>> m_controlSessionManagers;
    // Added games whose session signed in before the packet path existed.
    std::set<uint32_t> m_signedInBeforePacketPath;
    std::atomic<bool> m_divertStarted{false};
    std::atomic<bool> m_dataProcessStarted{false};
    std::atomic<bool> m_stopping{false};
    bool m_nfsStackUp = false;
    uint32_t m_gameId = 0;
    std::shared_ptr<AsioTimer> m_cn2DownloadReportTimer;
    std::shared_ptr<AsioTimer> m_speedReportTimer;
    TunBuilderBase* m_tunBuilder = nullptr;
    StartCallback m_startCallback;
    uint32_t m_mode = 0;
    proxyModeType m_proxyMode{};
    bool m_running = false;
    std::mutex m_mutex;
    std::condition_variable m_condition;

    // Guards m_io and m_inputManager for the front's threads while start
    // replaces them, and a stop that arrives while start has not yet made its
    // loop.
    mutable std::mutex m_ioMutex;
    bool m_starting = false;
    bool m_stopRequested = false;
    ControlFactory m_controlFactory;
    DataProcessFactory m_dataProcessFactory;
    InputFactory m_inputFactory;
    std::string m_dohHost = "dns.alidns.com";
    std::mutex m_managementMutex;
    std::shared_ptr<ManagementPort> m_managementPort;
    std::string m_managementSocketPath = "/run/hxproxy/management.sock";
    std::string m_resolverAddress;
};

}  // namespace hxproxy
