// The console program: the start-up sequence, then a wait for Enter.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/console.h"
#include "certs/certs.h"
#include "host/routes.h"
#include "http/server.h"
#include "lan/firewall.h"
#include "lan/lan_address.h"
#include "marker/marker_store.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/process.h"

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

void pause250() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

int run() {
    using namespace lq;
    const std::string rule(40, '=');
    line({rule});
    line({" Lanternquill v13 - Custom Marker"});
    line({rule});

    line({"[1/5] Detecting LAN address..."});
    auto lan = lan::detectLANIP();
    if (lan.error) {
        line({"[ERROR]", lan.error.message()});
        wait();
        return 0;
    }
    const std::string lanIP = lan.value;
    line({"[1/5] LAN IP:", lanIP});

    auto dataFolder = platform::dataFolder();
    host::AppState state(dataFolder);
    state.lanIP = lanIP;

    if (auto err = marker::loadMarkerStore(state.marker))
        line({"[Marker] Could not load saved marker:", err.message()});
    else
        line({"[Marker] Saved marker/settings loaded"});

    line({"[Firewall] Allowing Lanternquill from the local subnet..."});
    if (auto err = lan::ensureFirewallRules(platform::systemProcessRunner(), lanIP)) {
        line({"[Firewall] Automatic rule setup was not completed:", err.message()});
        line({"[Firewall] Administrator approval is required to add local-LAN rules."});
    } else {
        line({"[Firewall] Local-subnet rules OK (all Windows network profiles)"});
    }

    line({"[2/5] Creating/loading local HTTPS certificate..."});
    auto certs = certs::ensureCertificates(dataFolder, lanIP);
    if (certs.error) {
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
            line({"[Cert] The stored CA files could not be used; they are kept as ca-cert.pem.bad and ca-key.pem.bad in",
                  certs.value.certFolder});
        else
            line({"[Cert] The CA was about to expire and has been renewed."});
        line({"[Cert] A NEW CA was made: on the iPhone, install the new profile (setup page, card 1)"});
        line({"       and enable full trust for it again; until then Safari refuses the HTTPS app page."});
    }
    if (certs.value.suggestConstraints) {
        line({"[Cert] This CA predates name constraints (a CA made now vouches only for private addresses)."});
        line({"       To renew it: close the program, delete ca-cert.pem and ca-key.pem in", certs.value.certFolder + ","});
        line({"       start again, then install the new profile on the iPhone. (This hint is shown once.)"});
    }

    auto pairing = state.pairing.open(dataFolder / "lan-cert");
    if (pairing.error) {
        // Without a key no phone could pair, and none may send unpaired.
        line({"[ERROR] pairing key:", pairing.error.message()});
        wait();
        return 0;
    }
    if (pairing.value == certs::Pairing::Opened::Replaced)
        line({"[Pairing] The stored pairing key was unusable; a new one was made:",
              "pair the phone again with the QR code on the PC's screen."});

    // The tables and the state they point into live until the process ends.
    static http::RouteTable setupTable;
    static http::RouteTable appTable;
    setupTable = host::setupRoutes(state);
    appTable = host::appRoutes(state);

    line({"[3/5] Starting local HTTP/HTTPS servers..."});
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
    std::thread([setupL, limits] {
        auto err = http::serve(*setupL, setupTable, nullptr, limits);
        if (err) line({"[HTTP ERROR]", err.message()});
    }).detach();
    if (!tls.error) {
        std::thread([appL, ctx = tls.value, limits] {
            auto err = http::serve(*appL, appTable, ctx, limits);
            if (err) line({"[HTTPS ERROR]", err.message()});
        }).detach();
    }

    pause250();
    line({"[3/5] Servers OK"});

    line({"[4/5] Opening setup QR page..."});
    lq::platform::openURL("http://127.0.0.1:" + std::to_string(kSetupPort) + "/?local=1");
    pause250();
    lq::platform::openURL("http://127.0.0.1:" + std::to_string(kSetupPort) + "/viewer");
    line({"[4/5] Setup + PC viewer opened"});
    line({""});
    line({"iPhone setup URL:", "http://" + lanIP + ":" + std::to_string(kSetupPort) + "/"});
    line({"HTTPS app URL:   ", "https://" + lanIP + ":" + std::to_string(kAppPort) + "/"});
    line({""});

    line({"[5/5] Waiting for iPhone"});
    line({"IMPORTANT:"});
    line({" - PC and iPhone must be on the same Wi-Fi/LAN."});
    line({" - First time only: install the Lanternquill CA profile on iPhone,"});
    line({"   then enable full trust in Certificate Trust Settings."});
    line({" - Firewall rules allow only devices on the same local subnet, on any Windows network profile."});
    line({""});
    line({"Keep this window open. Press Enter to exit."});
    console::waitForLine();
    shutdown();
}

}  // namespace

int main() {
    lq::platform::useUTF8Console();
    lq::platform::raiseOpenFileLimit();
    run();
    // Early ends come back here; the serving threads (if any) end with the process.
    std::_Exit(0);
}
