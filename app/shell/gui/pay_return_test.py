#!/usr/bin/env python3
"""The web checkout's return link, end to end: NorvaneTunnel runs signed in against
nv-fakeservice with a checkout stored in its preferences (as the Pay window stores it); the
checkout is paid at the service; then `xdg-open norvanetunnel://pay?...` (the program's desktop
entry registered as the scheme's handler in a temporary XDG home) starts a second NorvaneTunnel,
which hands the link to the running one, whose Pay window watches the checkout to its end.
Exit 77 (skip) when a tool is missing.
With --cold the link itself starts the program, before it has finished its launch.
Usage: pay_return_test.py APP SCREENS_DIR [--cold]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice"))
from fakeservice_client import API_KEY, FakeService  # noqa: E402

DESKTOP_ENTRY = os.path.join(HERE, "..", "norvanetunnel.desktop")
WAIT = 60  # seconds: a generous bound for every step on a loaded machine


def until(what, check, timeout=WAIT):
    """Polls check() until it gives a true value; fails the test after timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def preferences(home):
    try:
        with open(os.path.join(home, "config", "preferences.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None  # not there yet, or caught between the write and the rename


def main():
    app, screens = sys.argv[1], sys.argv[2]
    cold = "--cold" in sys.argv[3:]
    for tool in ("Xvfb", "xdg-open", "xdg-mime"):
        if not shutil.which(tool):
            print("skip: %s is missing" % tool)
            return 77

    work = tempfile.mkdtemp(prefix="nv-payreturn-")
    procs = []
    fs = None
    try:
        home, tmp = os.path.join(work, "home"), os.path.join(work, "tmp")
        xdg_config, xdg_data = os.path.join(work, "xdg-config"), os.path.join(work, "xdg-data")
        bindir = os.path.join(work, "bin")
        runtime = os.path.join(work, "runtime")
        for d in (home, tmp, runtime, xdg_config, os.path.join(xdg_data, "applications"), bindir,
                  os.path.join(home, "config")):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)

        fs = FakeService()
        st, login, _ = fs.call("POST", "/auth/login", {
            "email": "user@example.com", "password": "correct horse", "apiKey": API_KEY})
        assert st == 200, login
        bearer = {"Authorization": "Bearer " + login["accessToken"]}

        def balance():
            st, cfg, _ = fs.call("GET", "/config", headers=bearer)
            assert st == 200, cfg
            return cfg["share"]["balance_minor"]

        # The checkout the Pay window makes for adding 10.00 to the wallet by card.
        st, checkout, _ = fs.call("POST", "/access/checkout", {
            "intent": "wallet", "returnUrl": "norvanetunnel://pay", "amountMinor": 1000,
            "method": "card"}, headers=bearer)
        assert st == 200, checkout
        ref = checkout["merchantRef"]
        before = balance()

        config = {"server": "127.0.0.1:8446", "authProxyPort": str(fs.port), "transport": "ws",
                  "token": login["accessToken"], "tlsSkipVerify": True, "keyFirst": False,
                  "mode": "socks"}
        with open(os.path.join(home, "config", "preferences.json"), "w") as f:
            json.dump({"tunnelConfig": json.dumps(config), "appLanguage": "en",
                       "pending_pay_ref": ref, "pending_pay_url": checkout["checkoutUrl"],
                       "pending_pay_key": "wallet||1000|card|"}, f)

        # A display of our own for xdg-open (it opens nothing without one) and the windows.
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(wfd)
        with os.fdopen(rfd) as r:
            display = r.readline().strip()
        assert display, "Xvfb gave no display"

        os.symlink(os.path.abspath(app), os.path.join(bindir, "NorvaneTunnel"))
        shutil.copy(DESKTOP_ENTRY, os.path.join(xdg_data, "applications"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                            "GNOME_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY")}
        env.update(HOME=home, NV_APP_HOME=home, NV_APP_SECRET_STORE="file", TMPDIR=tmp,
                   XDG_CONFIG_HOME=xdg_config, XDG_DATA_HOME=xdg_data, XDG_RUNTIME_DIR=runtime,
                   DISPLAY=":" + display, QT_QPA_PLATFORM="xcb",
                   PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        subprocess.run(["xdg-mime", "default", "norvanetunnel.desktop",
                        "x-scheme-handler/norvanetunnel"], env=env, check=True, timeout=WAIT)
        handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/norvanetunnel"],
                                 env=env, capture_output=True, text=True, timeout=WAIT).stdout
        assert handler.strip() == "norvanetunnel.desktop", handler

        log = open(os.path.join(work, "app.log"), "w")
        status_path = "/access/checkout/" + ref
        if cold:
            # The link starts the program: it arrives before launch has finished and is kept
            # until the program is ready for it.
            fs.control("checkout", {"ref": ref, "outcome": "paid"})
            running = subprocess.Popen([app, "norvanetunnel://pay?ref=" + ref], env=env,
                                       stdout=log, stderr=subprocess.STDOUT)
            procs.append(running)
        else:
            running = subprocess.Popen([app], env=env, stdout=log, stderr=subprocess.STDOUT)
            procs.append(running)
            # Up: it asked the service about its saved session, and it listens for a second start.
            until("the saved-session check", lambda: fs.control("log") and any(
                e["path"] == "/config" and e["status"] == 200 for e in fs.control("log")))
            until("the single-instance socket",
                  lambda: os.path.exists(os.path.join(runtime, "norvanetunnel-instance")))
            assert running.poll() is None, "the program ended"
            assert not [e for e in fs.control("log") if e["path"] == status_path], \
                "the stored checkout was looked at before the link came"
            assert preferences(home)["pending_pay_ref"] == ref

            # The user pays in the browser; the checkout page sends them back with the link.
            fs.control("checkout", {"ref": ref, "outcome": "paid"})
            opened = subprocess.run(["xdg-open", "norvanetunnel://pay?ref=" + ref], env=env,
                                    capture_output=True, text=True, timeout=WAIT)
            assert opened.returncode == 0, opened.stderr

        # The three keys are written one after another: wait for all of them.
        def completed():
            prefs = preferences(home)
            return prefs is not None and not any(
                prefs.get(k) for k in ("pending_pay_ref", "pending_pay_url", "pending_pay_key"))
        until("the stored checkout to be completed", completed)
        looks = [e for e in fs.control("log") if e["path"] == status_path]
        assert looks and looks[-1]["status"] == 200, looks
        assert "Norvane-Device" in looks[-1]["headers"] or "norvane-device" in looks[-1]["headers"]
        assert balance() == before + 1000
        assert running.poll() is None, "the running instance ended"

        if shutil.which("xdotool"):
            until("the Pay window", lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "Norvane Tunnel — Pay"],
                env=env, capture_output=True).returncode == 0)
            # After the payment the window asks for the new balance; the shot shows it.
            until("the quote after the payment", lambda: [
                e for e in fs.control("log") if e["path"] == "/config"
                and e["time"] > looks[-1]["time"] and e["status"] == 200])
            if shutil.which("xwd") and shutil.which("convert"):
                os.makedirs(screens, exist_ok=True)
                shot = subprocess.run("xwd -root -silent | convert xwd:- '%s'"
                                      % os.path.join(screens, "pay-return%s-en.png"
                                                     % ("-cold" if cold else "")),
                                      shell=True, env=env, timeout=WAIT)
                assert shot.returncode == 0
        print("PASS")
        return 0
    except AssertionError as e:
        print("FAIL:", e)
        try:
            with open(os.path.join(work, "app.log")) as f:
                print(f.read()[-4000:])
        except OSError:
            pass
        return 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if fs:
            fs.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
