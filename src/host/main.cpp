// The console program: the start-up sequence, then a wait for Enter.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/console.h"
#include "certs/certs.h"
#include "host/routes.h"
#include "http/server.h"
#include "http/tls.h"
#include "lan/firewall.h"
#include "lan/lan_address.h"
#include "marker/marker_store.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "relay/frame_relay.h"

namespace {

using lq::console::line;

void wait() {
    line({"Press Enter to close."});
    lq::console::waitForLine();
}

[[noreturn]] void shutdown() {
    static std::once_flag guard;
    std::call_once(guard, [] { std::_Exit(0); });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A route table that keeps the state its handlers point into alive for as
// long as anyone holds the table.
std::shared_ptr<const lq::http::RouteTable> tableOver(std::shared_ptr<lq::host::AppState> state,
                                                      lq::http::RouteTable table) {
    struct Held {
        std::shared_ptr<lq::host::AppState> state;
        lq::http::RouteTable table;
    };
    auto held = std::make_shared<Held>(Held{std::move(state), std::move(table)});
    return {held, &held->table};
}

void pause250() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

// The LAN address the user chose: "--lan-ip ADDRESS" (or "--lan-ip=ADDRESS")
// on the command line, else the environment's LQ_LAN_IP; "" for none. Other
// arguments are ignored. `how` says where it came from.
std::string wantedLANAddress(int argc, char** argv, std::string& how) {
    const std::string flag = "--lan-ip";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == flag && i + 1 < argc) {
            how = "chosen with --lan-ip";
            return argv[i + 1];
        }
        if (a.rfind(flag + "=", 0) == 0) {
            how = "chosen with --lan-ip";
            return a.substr(flag.size() + 1);
        }
    }
    const char* env = std::getenv("LQ_LAN_IP");
    if (env != nullptr && *env != '\0') {
        how = "chosen with LQ_LAN_IP";
        return env;
    }
    return {};
}

int run(int argc, char** argv) {
    using namespace lq;
    const std::string rule(40, '=');
    line({rule});
    line({" Lanternquill v13 - Custom Marker"});
    line({rule});

    line({"[1/5] Detecting LAN address..."});
    std::string how;
    const std::string wanted = wantedLANAddress(argc, argv, how);
    auto lan = lan::detectLANAddress(wanted);
    if (lan.error) {
        line({"[ERROR]", lan.error.message()});
        wait();
        return 0;
    }
    const std::string lanIP = lan.value.address;
    if (how.empty()) line({"[1/5] LAN IP:", lanIP});
    else line({"[1/5] LAN IP:", lanIP, "(" + how + ")"});
    if (!lan.value.others.empty()) {
        std::string others;
        for (const auto& o : lan.value.others) others += (others.empty() ? "" : ", ") + o;
        line({"[1/5] Other addresses of this PC:", others});
        line({"      If the iPhone cannot connect, start again with --lan-ip ADDRESS (or set LQ_LAN_IP)."});
    }

    // Both ports first: a second copy must find them taken before it
    // touches any file of the copy that runs.
    auto setupListener = http::Listener::open(kSetupPort);
    if (setupListener.error) {
        line({"[ERROR] HTTP port", std::to_string(kSetupPort), "is already in use."});
        line({"        Another Lanternquill version may still be running."});
        line({"        Close old Lanternquill windows/processes and start v13 again."});
        wait();
        return 0;
    }
    auto appListener = http::Listener::open(kAppPort);
    if (appListener.error) {
        setupListener.value->close();
        line({"[ERROR] HTTPS port", std::to_string(kAppPort), "is already in use."});
        line({"        Another Lanternquill version may still be running."});
        wait();
        return 0;
    }

    auto dataFolder = platform::dataFolder();
    // Shared with the route tables, which the servers' threads share in turn:
    // it lives as long as any thread that can reach it.
    auto shared = std::make_shared<host::AppState>(dataFolder);
    host::AppState& state = *shared;
    state.lanIP = lanIP;

    marker::LoadReport loaded;
    if (auto err = marker::loadMarkerStore(state.marker, &loaded))
        line({"[Marker] Could not load saved marker:", err.message()});
    else if (loaded.settings || loaded.image) line({"[Marker] Saved marker/settings loaded"});

    line({"[Firewall] Allowing Lanternquill from the local subnet..."});
    std::string firewall;
    if (auto err = lan::ensureFirewallRules(platform::systemProcessRunner(), lanIP, &firewall)) {
        line({"[Firewall] Automatic rule setup was not completed:", err.message()});
        line({"[Firewall] Administrator approval is required to add local-LAN rules."});
    } else {
        line({"[Firewall]", firewall});
    }

    line({"[2/5] Creating/loading local HTTPS certificate..."});
    auto certs = certs::ensureCertificates(dataFolder, lanIP);
    if (certs.error) {
        setupListener.value->close();
        appListener.value->close();
        line({"[ERROR] certificate:", certs.error.message()});
        wait();
        return 0;
    }
    line({"[2/5] Certificate OK"});
    state.caDer = certs.value.caDer;
    using certs::CAOrigin;
    if (certs.value.caOrigin == CAOrigin::Replaced || certs.value.caOrigin == CAOrigin::Renewed) {
        // The phone trusts the old CA only: say so, here and on the setup page.
        state.newCA = true;
        if (certs.value.caOrigin == CAOrigin::Replaced)
            line(
                {"[Cert] The stored CA files could not be used; they are kept as ca-cert.pem.bad and ca-key.pem.bad in",
                 certs.value.certFolder});
        else line({"[Cert] The CA was about to expire and has been renewed."});
        line({"[Cert] A NEW CA was made: on the iPhone, install the new profile (setup page, card 1)"});
        line({"       and enable full trust for it again; until then Safari refuses the HTTPS app page."});
    }
    if (certs.value.suggestConstraints) {
        line({"[Cert] This CA predates name constraints (a CA made now vouches only for private addresses)."});
        line({"       To renew it: close the program, delete ca-cert.pem and ca-key.pem in",
              certs.value.certFolder + ","});
        line({"       start again, then install the new profile on the iPhone. (This hint is shown once.)"});
    }

    auto pairing = state.pairing.open(dataFolder / "lan-cert");
    if (pairing.error) {
        // Without a key no phone could pair, and none may send unpaired.
        setupListener.value->close();
        appListener.value->close();
        line({"[ERROR] pairing key:", pairing.error.message()});
        wait();
        return 0;
    }
    if (pairing.value == certs::Pairing::Opened::Replaced)
        line({"[Pairing] The stored pairing key was unusable; a new one was made:",
              "pair the phone again with the QR code on the PC's screen."});

    auto setupTable = tableOver(shared, host::setupRoutes(state));
    auto appTable = tableOver(shared, host::appRoutes(state));

    line({"[3/5] Starting local HTTP/HTTPS servers..."});

    std::shared_ptr<http::Listener> setupL(std::move(setupListener.value));
    std::shared_ptr<http::Listener> appL(std::move(appListener.value));
    // The app server's certificate is loaded before any server thread runs,
    // so its error line comes before "Servers OK" without relying on timing.
    // The setup server goes on without it.
    auto tls = http::TlsContext::load(certs.value.certFile, certs.value.keyFile);
    if (tls.error) {
        line({"[HTTPS CERT ERROR]", tls.error.message()});
        appL->close();
    }
    // Both servers keep places for the phone (see host/routes.cpp).
    http::ConnectionLimits limits;
    limits.preferred = state.phone;
    limits.streams = relay::kMaxStreams;
    // Detached: the process ends without waiting for them (_Exit), and
    // they and their workers own what they use.
    std::thread([setupL, setupTable, limits] {
        auto err = http::serve(setupL, setupTable, nullptr, limits);
        if (err) line({"[HTTP ERROR]", err.message()});
    }).detach();
    if (!tls.error) {
        std::thread([appL, appTable, ctx = tls.value, limits] {
            auto err = http::serve(appL, appTable, ctx, limits);
            if (err) line({"[HTTPS ERROR]", err.message()});
        }).detach();
    }

    pause250();
    line({"[3/5] Servers OK"});

    line({"[4/5] Opening setup QR page..."});
    const std::string setupPage = "http://127.0.0.1:" + std::to_string(kSetupPort) + "/?local=1";
    const std::string viewerPage = "http://127.0.0.1:" + std::to_string(kSetupPort) + "/viewer";
    const bool setupOpened = lq::platform::openURL(setupPage);
    pause250();
    const bool viewerOpened = lq::platform::openURL(viewerPage);
    if (setupOpened && viewerOpened) {
        line({"[4/5] Setup + PC viewer opened"});
    } else {
        line({"[4/5] The browser could not be opened. Open these pages in the browser of this PC:"});
        line({"      Setup page:", setupPage});
        line({"      PC viewer: ", viewerPage});
    }
    line({""});
    line({"iPhone setup URL:", "http://" + lanIP + ":" + std::to_string(kSetupPort) + "/"});
    line({"HTTPS app URL:   ", "https://" + lanIP + ":" + std::to_string(kAppPort) + "/"});
    line({"PC viewer URL:   ", viewerPage, "(this PC only)"});
    line({""});

    line({"[5/5] Waiting for iPhone"});
    line({"IMPORTANT:"});
    line({" - PC and iPhone must be on the same Wi-Fi/LAN."});
    line({" - First time only: install the Lanternquill CA profile on iPhone,"});
    line({"   then enable full trust in Certificate Trust Settings."});
    if (firewall.find("Windows") != std::string::npos)
        line({" - Firewall rules allow only devices on the same local subnet, on any Windows network profile."});
    else if (firewall.rfind("Local-subnet rules OK", 0) == 0)
        line({" - Firewall rules allow only devices on the same local subnet."});
    line({""});
    line({"Keep this window open. Press Enter to exit."});
    console::waitForLine();
    shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    lq::platform::useUTF8Console();
    lq::platform::raiseOpenFileLimit();
    run(argc, argv);
    // Early ends come back here; the serving threads (if any) end with the process.
    std::_Exit(0);
}
