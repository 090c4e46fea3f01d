"""GenieACS 1.2.16, a real ACS, on loopback for interoperability tests and
measurements.

The release and the MongoDB wire shim come from the peers folder of the
shared material ($ROUTER_SHARED_DIR/peers, else ../shared/peers beside the
project). The release is copied once into a cache in the build tree and its
run-time packages installed there once with `npm ci --omit=dev` by
install(), which needs the npm registry and so runs outside any private
network namespace (the CTest test system.genieacs_install, a fixture of the
GenieACS tests; `python3 tests/system/genieacs.py install CACHE` by hand).
Every run then starts, from that copy, on free loopback ports:

  mongo_shim.py      MongoDB stand-in (python3-mockupdb, python3-mongomock)
  genieacs-cwmp      the ACS the agent talks to
  genieacs-nbi       the REST interface that queues tasks
  genieacs-fs        the file server, only when asked for

and writes the configuration rows (cwmp.auth, cwmp.connectionRequestAuth,
cwmp.debug) through pymongo before the ACS processes start. stop() ends every
process it started by its process id.

Run the caller inside `unshare --net --ipc` (loopback_up() brings lo up there)
so that nothing collides with other ports or with a MongoDB of the machine.

    acs = GenieAcs(cache_dir, work_dir, auth=("cpe", "pw"), cr_auth=("cr", "pw"))
    acs.start()
    ...point the agent at acs.cwmp_url...
    status, body = acs.task(device_id, {"name": "getParameterValues", ...})
    acs.stop()

missing_prerequisites() says what is missing (node, npm, the Python modules,
the peers folder), in words fit for a test's skip message.
"""
import fcntl
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

VERSION = "genieacs-1.2.16"
PYTHON = "/usr/bin/python3"
PY_MODULES = ("mockupdb", "mongomock", "pymongo")
PACKAGES = "nodejs npm python3-mockupdb python3-mongomock python3-pymongo"


def shared_dir():
    """$ROUTER_SHARED_DIR (CMake passes its cache variable), else ../shared
    beside the project (this file is tests/system/genieacs.py)."""
    if os.environ.get("ROUTER_SHARED_DIR"):
        return os.environ["ROUTER_SHARED_DIR"]
    project = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(os.path.dirname(project), "shared")


def peers_dir():
    return os.path.join(shared_dir(), "peers")


def missing_prerequisites():
    """None when GenieACS can run here, else what is missing and how to get it."""
    missing = []
    for tool in ("node", "npm"):
        if not shutil.which(tool):
            missing.append("%s (not on PATH)" % tool)
    if os.path.exists(PYTHON):
        probe = subprocess.run([PYTHON, "-c", "import " + ", ".join(PY_MODULES)], capture_output=True,
                               timeout=60)
        if probe.returncode != 0:
            missing.append("the Python modules %s for %s" % (", ".join(PY_MODULES), PYTHON))
    else:
        missing.append(PYTHON)
    if missing:
        missing[-1] += " (Debian packages: %s)" % PACKAGES
    peers = peers_dir()
    absent = [name for name in (VERSION, "mongo_shim.py") if not os.path.exists(os.path.join(peers, name))]
    if absent:
        missing.append("%s in %s (set the CMake cache variable ROUTER_SHARED_DIR, or the environment "
                       "variable of that name, to the shared folder that holds peers/)"
                       % (" and ".join(absent), peers))
    if not missing:
        return None
    return "GenieACS cannot run: missing %s" % "; ".join(missing)


def loopback_up():
    """Brings lo up: a fresh network namespace has it down."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def installed(cache):
    """The folder of the copy install() made under cache; RuntimeError,
    saying how to make it, when there is none (nothing is fetched here: the
    callers run without a network)."""
    target = os.path.join(cache, VERSION)
    if not os.path.exists(os.path.join(target, ".installed")):
        raise RuntimeError("GenieACS's packages are not installed in %s: the CTest test "
                           "system.genieacs_install installs them (it needs the npm registry once), "
                           "or run: python3 %s install %s" % (target, os.path.abspath(__file__), cache))
    return target


def install(cache):
    """The release with its run-time packages under cache, made once (the
    first caller installs, others wait on a lock); returns its folder.
    Raises RuntimeError when npm fails. Needs the npm registry unless the
    copy is there already."""
    os.makedirs(cache, exist_ok=True)
    target = os.path.join(cache, VERSION)
    ready = os.path.join(target, ".installed")
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            return target
        work = target + ".partial"
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(os.path.join(peers_dir(), VERSION), work, symlinks=True)
        for d, dirs, files in os.walk(work):  # the shared copy is read-only
            os.chmod(d, 0o755)
            for f in files:
                p = os.path.join(d, f)
                os.chmod(p, os.stat(p).st_mode | 0o200)
        p = subprocess.run(["npm", "ci", "--omit=dev", "--no-audit", "--no-fund"], cwd=work,
                           capture_output=True, text=True, timeout=900)
        if p.returncode != 0:
            raise RuntimeError("npm ci in %s failed (the npm registry must be reachable once):\n%s"
                               % (work, (p.stdout + p.stderr)[-3000:]))
        shutil.rmtree(target, ignore_errors=True)
        os.rename(work, target)
        with open(ready, "w") as f:
            f.write("npm ci --omit=dev\n")
        return target


def auth_expression(user, password):
    """A configuration value that accepts exactly these credentials."""
    return "AUTH(%s, %s)" % (json.dumps(user), json.dumps(password))


class GenieAcs:
    """One GenieACS with its shim; see the module's description."""

    def __init__(self, cache, work, auth=None, cr_auth=None, debug=False, fs=False, extra_config=None,
                 cwmp_host="127.0.0.1", tls=None):
        self.cache, self.work = cache, work
        self.cwmp_host = cwmp_host  # the CWMP interface: 127.0.0.1, or ::1 for IPv6
        self.tls = tls  # (key, certificate) files: the CWMP port speaks https
        self.auth, self.cr_auth, self.debug, self.fs = auth, cr_auth, debug, fs
        self.extra_config = dict(extra_config or {})
        self.procs = {}    # name -> Popen
        self.ports = {}
        self.debug_file = os.path.join(work, "genieacs-debug.yaml") if debug else None

    @property
    def cwmp_url(self):
        if self.tls:
            return "https://localhost:%d/" % self.ports["cwmp"]
        host = "[%s]" % self.cwmp_host if ":" in self.cwmp_host else self.cwmp_host
        return "http://%s:%d/" % (host, self.ports["cwmp"])

    # -- starting and stopping

    def start(self, timeout=60):
        home = installed(self.cache)
        os.makedirs(self.work, exist_ok=True)
        for name in ("mongo", "cwmp", "nbi") + (("fs",) if self.fs else ()):
            self.ports[name] = free_port()
        self._spawn("mongo", [PYTHON, os.path.join(peers_dir(), "mongo_shim.py"), "--port",
                              str(self.ports["mongo"])])
        self._wait_port("mongo", timeout)
        self._configure()
        env = dict(os.environ,
                   GENIEACS_MONGODB_CONNECTION_URL="mongodb://127.0.0.1:%d/genieacs" % self.ports["mongo"],
                   GENIEACS_EXT_DIR=os.path.join(self.work, "ext"),
                   GENIEACS_FS_URL_PREFIX="http://127.0.0.1:%d/" % self.ports.get("fs", 7567))
        for name in ("cwmp", "nbi", "fs"):
            key = name.upper()
            env["GENIEACS_%s_INTERFACE" % key] = self.cwmp_host if name == "cwmp" else "127.0.0.1"
            env["GENIEACS_%s_WORKER_PROCESSES" % key] = "1"
            env["GENIEACS_%s_PORT" % key] = str(self.ports.get(name, free_port()))
        if self.debug_file:
            env["GENIEACS_DEBUG_FILE"] = self.debug_file
        if self.tls:
            env["GENIEACS_CWMP_SSL_KEY"], env["GENIEACS_CWMP_SSL_CERT"] = self.tls
        for name in ("cwmp", "nbi") + (("fs",) if self.fs else ()):
            self._spawn(name, ["node", os.path.join(home, "bin", "genieacs-" + name)], env=env)
        for name in ("cwmp", "nbi") + (("fs",) if self.fs else ()):
            self._wait_port(name, timeout)
        return self

    def _spawn(self, name, argv, env=None):
        out = open(os.path.join(self.work, "%s.log" % name), "w")
        # A session of its own: the process and the workers it forks form one
        # process group, stopped through the leader's id.
        self.procs[name] = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()

    def _wait_port(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.procs[name].poll() is not None:
                raise RuntimeError("%s ended with status %s:\n%s" % (name, self.procs[name].returncode,
                                                                     self.log(name)[-3000:]))
            try:
                host = self.cwmp_host if name == "cwmp" else "127.0.0.1"
                with socket.create_connection((host, self.ports[name]), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("%s does not listen on port %d after %g s:\n%s"
                           % (name, self.ports[name], timeout, self.log(name)[-3000:]))

    def _configure(self):
        rows = dict(self.extra_config)
        if self.auth:
            rows["cwmp.auth"] = auth_expression(*self.auth)
        if self.cr_auth:
            rows["cwmp.connectionRequestAuth"] = auth_expression(*self.cr_auth)
        if self.debug:
            rows["cwmp.debug"] = "true"
        self.set_config(rows)

    def set_config(self, rows):
        """Writes configuration rows (name -> expression text) and clears
        GenieACS's cache so that they count from the next session on."""
        import pymongo  # python3-pymongo; missing_prerequisites() checks it
        client = pymongo.MongoClient("127.0.0.1", self.ports["mongo"], serverSelectionTimeoutMS=10000)
        try:
            db = client["genieacs"]
            for name, value in rows.items():
                db["config"].replace_one({"_id": name}, {"_id": name, "value": value}, upsert=True)
            db["cache"].delete_many({})
        finally:
            client.close()

    def stop(self):
        """Ends every process started here, by its process group id; the ACS
        processes first, the shim last."""
        for name in ("cwmp", "nbi", "fs", "mongo"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
            except ProcessLookupError:
                pass
            # workers left behind by a leader that ended at once
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def log(self, name):
        try:
            with open(os.path.join(self.work, "%s.log" % name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def debug_log(self):
        if not self.debug_file:
            return ""
        try:
            with open(self.debug_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # -- the northbound interface

    def nbi(self, method, path, body=None, timeout=60, headers=None):
        """(status, parsed JSON body or text) of one NBI request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["nbi"], timeout=timeout)
        try:
            data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
            conn.request(method, path, body=data, headers=headers or {})
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
        finally:
            conn.close()
        try:
            return r.status, json.loads(text) if text else None
        except ValueError:
            return r.status, text

    def task(self, device_id, task, connection_request=True, timeout_ms=20000):
        """Queues one task; with connection_request GenieACS asks the device
        for a session and waits for the task. (status, body): 200 done,
        202 queued (a fault or the time-out)."""
        path = "/devices/%s/tasks?%stimeout=%d" % (urllib.parse.quote(device_id, safe=""),
                                                    "connection_request&" if connection_request else "",
                                                    timeout_ms)
        return self.nbi("POST", path, task, timeout=timeout_ms / 1000 + 30)

    def devices(self, query=None, projection=None):
        params = {}
        if query is not None:
            params["query"] = json.dumps(query)
        if projection is not None:
            params["projection"] = ",".join(projection)
        status, body = self.nbi("GET", "/devices/?" + urllib.parse.urlencode(params))
        if status != 200:
            raise RuntimeError("GET /devices/: %s %s" % (status, body))
        return body

    def device(self, device_id, projection=None):
        """The device's document, or None."""
        found = self.devices({"_id": device_id}, projection)
        return found[0] if found else None

    def faults(self, device_id=None):
        status, body = self.nbi("GET", "/faults/?" + urllib.parse.urlencode(
            {"query": json.dumps({"device": device_id} if device_id else {})}))
        return body if status == 200 else []

    def delete_fault(self, fault_id):
        return self.nbi("DELETE", "/faults/" + urllib.parse.quote(fault_id, safe=""))[0]


def parameter(doc, path):
    """The {"_value", "_type", "_writable", ...} node of a parameter in a
    device document, or None."""
    node = doc
    for part in path.split("."):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def value(doc, path):
    """The value GenieACS holds for a parameter (None when it has none)."""
    node = parameter(doc, path)
    if not isinstance(node, dict) or "_value" not in node:
        return None
    return node["_value"]


def leaves(doc, prefix=""):
    """(path, node) of every parameter ("_object": false) below a node of a
    device document."""
    out = []
    for k, v in doc.items():
        if k.startswith("_") or not isinstance(v, dict):
            continue
        if v.get("_object") is False:
            out.append((prefix + k, v))
        else:
            out.extend(leaves(v, prefix + k + "."))
    return out


def main(argv):
    """`genieacs.py install CACHE`: makes the copy with its packages, or says
    once why it cannot (exit 1; 77, CTest's skip, when prerequisites are
    missing)."""
    if len(argv) != 3 or argv[1] != "install":
        print("usage: %s install CACHE_DIR" % argv[0], file=sys.stderr)
        return 2
    missing = missing_prerequisites()
    if missing:
        print("skipped: %s" % missing)
        return 77
    try:
        print("GenieACS ready in %s" % install(argv[2]))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("GenieACS could not be installed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
