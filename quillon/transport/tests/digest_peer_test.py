"""The agent's Digest answers checked by real HTTP servers on loopback.

Each server guards /digest/ with Digest authentication. The 401 challenge is
fetched with a plain socket, the Authorization line comes from
http_auth_client (the agent's own code), and the server must answer the
request that carries it with 200, or 401 for a wrong password. A server
whose binary is missing is skipped.

usage: digest_peer_test.py HTTP_AUTH_CLIENT
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CLIENT = None
USER = "cpe"
PASSWORD = "s3cret pass"
REALM = "DigAuth"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, request):
    """Sends one request and returns the whole response as text."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks).decode("latin-1")


def request(method, port, path, header=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    if method == "POST":
        lines += ["Content-Type: text/xml", "Content-Length: 0"]
    if header:
        lines.append(header)
    return "\r\n".join(lines) + "\r\n\r\n"


def status(response):
    return int(response.split(" ", 2)[1])


def run_client(args, challenge, env=None):
    return subprocess.run([CLIENT] + args, input=challenge.encode("latin-1"), capture_output=True,
                          timeout=30, env=env)


def wait_port(port, proc, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not listen")


class DigestPeer:
    """Checks shared by every server."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillon-digest-")
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, "www", "digest")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("guarded\n")
        os.chmod(os.path.join(self.dir, "www"), 0o755)
        os.chmod(www, 0o755)
        self.port = free_port()
        self.proc = self.start_server()
        wait_port(self.port, self.proc)

    def tearDown(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def htdigest_line(self):
        ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
        return f"{USER}:{REALM}:{ha1}\n"

    def challenge(self, method, path):
        response = exchange(self.port, request(method, self.port, path))
        self.assertEqual(status(response), 401, response)
        return response

    def test_file_server_get(self):
        path = "/digest/index.html"
        url = f"http://127.0.0.1:{self.port}{path}"
        for password, expected in ((PASSWORD, 200), ("wrong", 401)):
            out = run_client(["file", url, USER, password], self.challenge("GET", path))
            self.assertEqual(out.returncode, 0, out.stderr)
            header = out.stdout.decode().strip()
            self.assertTrue(header.startswith("Authorization: Digest username=\"cpe\""), header)
            self.assertNotIn(password, header)
            response = exchange(self.port, request("GET", self.port, path, header))
            self.assertEqual(status(response), expected, response)
            if expected == 200:
                self.assertIn("guarded", response)

    def test_acs_answers_count_the_nonce(self):
        path = "/digest/index.html"
        root = tempfile.mkdtemp(dir=self.dir)
        env = dict(os.environ, ROUTER_ROOT=root)
        for password, expected in ((PASSWORD, self.post_ok), ("wrong", 401)):
            out = run_client(["acs", path, USER, password, "3"], self.challenge("POST", path), env)
            self.assertEqual(out.returncode, 0, out.stderr)
            headers = out.stdout.decode().splitlines()
            self.assertEqual(len(headers), 3)
            for i, header in enumerate(headers, 1):
                self.assertIn(f"nc={i:08x},", header)
                response = exchange(self.port, request("POST", self.port, path, header))
                self.assertEqual(status(response), expected, header + "\n" + response)


@unittest.skipUnless(shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd"), "lighttpd not installed")
class Lighttpd(DigestPeer, unittest.TestCase):
    post_ok = 200

    def test_session_variant_answer(self):
        # lighttpd verifies an MD5-sess answer even to an MD5 challenge.
        path = "/digest/index.html"
        challenge = self.challenge("GET", path)
        line = next(l for l in challenge.split("\r\n") if l.startswith("WWW-Authenticate:"))
        sess = line.replace("algorithm=MD5", "algorithm=MD5-sess") if "algorithm=MD5" in line \
            else line + ", algorithm=MD5-sess"
        out = run_client(["file", f"http://127.0.0.1:{self.port}{path}", USER, PASSWORD], challenge.replace(line, sess))
        self.assertEqual(out.returncode, 0, out.stderr)
        header = out.stdout.decode().strip()
        self.assertIn('algorithm="MD5-sess"', header)
        response = exchange(self.port, request("GET", self.port, path, header))
        self.assertEqual(status(response), 200, header + "\n" + response)

    def start_server(self):
        userfile = os.path.join(self.dir, "htdigest")
        with open(userfile, "w") as f:
            f.write(self.htdigest_line())
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'''server.document-root = "{self.dir}/www"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.dir}/error.log"
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{userfile}"
auth.require = ("/digest/" => ("method" => "digest", "realm" => "{REALM}", "require" => "valid-user"))
''')
        binary = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        return subprocess.Popen([binary, "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


APACHE_MODULES = "/usr/lib/apache2/modules"


@unittest.skipUnless(os.path.exists("/usr/sbin/apache2") and os.path.isdir(APACHE_MODULES),
                     "apache2 not installed")
class Apache(DigestPeer, unittest.TestCase):
    post_ok = 200

    def start_server(self):
        userfile = os.path.join(self.dir, "htdigest")
        with open(userfile, "w") as f:
            f.write(self.htdigest_line())
        os.chmod(userfile, 0o644)
        modules = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"]
        loads = "\n".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so" for m in modules)
        user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "apache2.conf")
        with open(conf, "w") as f:
            f.write(f'''{loads}
{user}ServerRoot "{self.dir}"
ServerName localhost
Listen 127.0.0.1:{self.port}
PidFile "{self.dir}/apache2.pid"
ErrorLog "{self.dir}/error.log"
Mutex file:{self.dir}
DocumentRoot "{self.dir}/www"
<Directory "{self.dir}/www/digest">
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestProvider file
  AuthUserFile "{userfile}"
  Require valid-user
</Directory>
''')
        return subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    CLIENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
