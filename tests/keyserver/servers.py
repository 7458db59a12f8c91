#!/usr/bin/env python3
"""Starts and stops the servers of the keyserver tests (CTest fixtures).

    servers.py start NAME STATE_DIR DATA_DIR
    servers.py stop NAME STATE_DIR

NAME is "sks" (Debian's SKS with a throwaway database), "tinyproxy" (with
Basic authentication), "scripted" (scripted_server.py) or "slapd" (Debian's
OpenLDAP server with two throwaway databases, the second holding the key
space that DATA_DIR/ldap/base.ldif describes). Everything
listens on 127.0.0.1 only, on free ports. STATE_DIR/NAME/ holds the
server's files, its PID file "pid" and its port file "port"; a test reads
them through state(). A server whose program is not installed leaves a
"skip" file with the reason instead, and the tests that need it skip.
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY_USER = "ovxuser"
PROXY_PASSWORD = "ovx-proxy-pass"
READY_SECONDS = 60
# The directory of the slapd fixture: its suffix, its administrator and the
# server's size limit for everyone else.
LDAP_SUFFIX = "dc=example,dc=test"
LDAP_ADMIN = "cn=admin," + LDAP_SUFFIX
LDAP_PASSWORD = "ovx-ldap-pass"
LDAP_KEYSPACE = "ou=keys," + LDAP_SUFFIX
LDAP_SIZELIMIT = 3
SLAPD = shutil.which("slapd") or shutil.which("slapd", path="/usr/sbin:/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def captured(segment, state_dir=None):
    """The requests the scripted server saw for a path segment, oldest first."""
    if state_dir is None:
        state_dir = os.path.join(os.environ.get("ORVIX_BUILD", "."), "tests", "keyserver-servers")
    try:
        with open(os.path.join(state_dir, "scripted", "capture", segment + ".log"), "rb") as f:
            return [base64.b64decode(line) for line in f.read().split()]
    except OSError:
        return []


def state(name, state_dir=None):
    """The port of a running server, or None with the reason to skip."""
    if state_dir is None:
        state_dir = os.path.join(os.environ.get("ORVIX_BUILD", "."), "tests", "keyserver-servers")
    d = os.path.join(state_dir, name)
    try:
        with open(os.path.join(d, "port")) as f:
            return int(f.read()), None
    except OSError:
        pass
    try:
        with open(os.path.join(d, "skip")) as f:
            return None, f.read().strip()
    except OSError:
        return None, "%s was not started (run the whole keyserver test set)" % name


def http_answers(port):
    """Whether something on the port answers an HTTP request."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /pks/lookup?op=get&search=0x00000000 HTTP/1.0\r\n\r\n")
            return s.recv(12).startswith(b"HTTP/")
    except OSError:
        return False


def wait_ready(proc, port, name, log):
    deadline = time.time() + READY_SECONDS
    while time.time() < deadline:
        if proc.poll() is not None:
            break
        if http_answers(port):
            return
        time.sleep(0.2)
    proc.kill()
    sys.exit("%s did not come up on port %d; see %s" % (name, port, log))


def spawn(argv, d, name):
    log = os.path.join(d, "server.log")
    with open(log, "ab") as out:
        proc = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    return proc, log


def start_sks(d, data_dir):
    # The Debian build wants its own layout below -basedir.
    for sub in ("etc/sks", "var/lib/sks", "var/log/sks", "var/run/sks"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    port = free_port()
    with open(os.path.join(d, "etc/sks/sksconf"), "w") as f:
        f.write("hkp_address: 127.0.0.1\nhkp_port: %d\nrecon_address: 127.0.0.1\nrecon_port: %d\n"
                "pagesize: 16\nptree_pagesize: 16\n" % (port, free_port()))
    open(os.path.join(d, "etc/sks/membership"), "w").close()
    subprocess.run(["sks", "build", "-basedir", d], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    proc, log = spawn(["sks", "db", "-basedir", d], d, "sks")
    wait_ready(proc, port, "sks", log)
    return port


def start_tinyproxy(d, data_dir):
    port = free_port()
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                "BasicAuth %s %s\nLogFile \"%s/tinyproxy.log\"\nLogLevel Info\n"
                % (port, PROXY_USER, PROXY_PASSWORD, d))
    proc, log = spawn(["tinyproxy", "-d", "-c", conf], d, "tinyproxy")
    wait_ready(proc, port, "tinyproxy", log)
    return port


def start_scripted(d, data_dir):
    port_file = os.path.join(d, "scripted.port")
    proc, log = spawn([sys.executable, os.path.join(HERE, "scripted_server.py"), port_file, data_dir,
                       os.path.join(d, "capture")], d, "scripted")
    deadline = time.time() + READY_SECONDS
    while not os.path.exists(port_file) and time.time() < deadline and proc.poll() is None:
        time.sleep(0.05)
    if not os.path.exists(port_file):
        proc.kill()
        sys.exit("the scripted server did not start; see " + log)
    with open(port_file) as f:
        port = int(f.read())
    wait_ready(proc, port, "scripted", log)
    return port


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def start_slapd(d, data_dir):
    port = free_port()
    conf = os.path.join(d, "slapd.conf")
    databases = []
    # A first naming context without a key space, so that discovery has to
    # go on to the second.
    for suffix, name in (("dc=other,dc=test", "other"), (LDAP_SUFFIX, "example")):
        os.makedirs(os.path.join(d, name))
        databases.append("database mdb\nmaxsize 16777216\nsuffix \"%s\"\nrootdn \"cn=admin,%s\"\n"
                         "rootpw %s\ndirectory \"%s\"\n" % (suffix, suffix, LDAP_PASSWORD, os.path.join(d, name)))
    with open(conf, "w") as f:
        f.write("include /etc/ldap/schema/core.schema\ninclude \"%s\"\n"
                "pidfile \"%s/slapd.pid\"\nargsfile \"%s/slapd.args\"\n"
                "modulepath /usr/lib/ldap\nmoduleload back_mdb\nsizelimit %d\n%s"
                % (os.path.join(data_dir, "ldap", "keyserver.schema"), d, d, LDAP_SIZELIMIT, "".join(databases)))
    subprocess.run([os.path.join(os.path.dirname(SLAPD), "slapadd"), "-q", "-f", conf, "-b", LDAP_SUFFIX, "-l",
                    os.path.join(data_dir, "ldap", "base.ldif")], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=60)
    # -d keeps slapd in the foreground, so that its PID is the one we start.
    proc, log = spawn([SLAPD, "-d", "0", "-h", "ldap://127.0.0.1:%d/" % port, "-f", conf], d, "slapd")
    deadline = time.time() + READY_SECONDS
    while time.time() < deadline and proc.poll() is None:
        if port_open(port):
            return port
        time.sleep(0.1)
    proc.kill()
    sys.exit("slapd did not come up on port %d; see %s" % (port, log))


SERVERS = {"sks": ("sks", start_sks), "tinyproxy": ("tinyproxy", start_tinyproxy),
           "scripted": (None, start_scripted), "slapd": (SLAPD or "slapd", start_slapd)}


def stop(d):
    try:
        with open(os.path.join(d, "pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        pid = None
    # Only our own server: its command line names its state directory.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            ours = d.encode() in f.read()
    except (OSError, TypeError):
        ours = False
    if pid and ours:
        try:
            os.kill(pid, signal.SIGTERM)
            for _ in range(50):
                os.kill(pid, 0)
                time.sleep(0.1)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("start", "stop") or sys.argv[2] not in SERVERS:
        sys.exit(__doc__)
    action, name = sys.argv[1:3]
    state_dir = os.path.abspath(sys.argv[3])
    d = os.path.join(state_dir, name)
    stop(d)
    if action == "stop":
        return
    os.makedirs(d)
    program, starter = SERVERS[name]
    if program and not shutil.which(program):
        with open(os.path.join(d, "skip"), "w") as f:
            f.write("%s is not installed\n" % program)
        print("SKIP: %s is not installed" % program)
        return
    port = starter(d, os.path.abspath(sys.argv[4]))
    with open(os.path.join(d, "port"), "w") as f:
        f.write("%d\n" % port)
    print("%s listening on 127.0.0.1:%d" % (name, port))


if __name__ == "__main__":
    main()
