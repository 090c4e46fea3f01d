"""Test certificates made at run time with the openssl command line: a CA,
server and client certificates signed by it (or by another CA, or by
themselves), with chosen names and validity. Nothing here is kept."""
import os
import shutil
import ssl
import subprocess

OPENSSL = shutil.which("openssl")


def _run(*args, cwd=None):
    p = subprocess.run([OPENSSL] + list(args), capture_output=True, text=True, cwd=cwd, timeout=60)
    if p.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(args), p.stderr))


class Pki:
    """Certificates below directory d."""

    def __init__(self, d, name="Test CA"):
        self.d = d
        os.makedirs(d, exist_ok=True)
        self.count = 0
        self.ca_key, self.ca = self._self_signed(name, None, ca=True)

    def _path(self, stem):
        self.count += 1
        return os.path.join(self.d, "%s-%d" % (stem, self.count))

    def _self_signed(self, cn, san, ca=False):
        base = self._path("self")
        args = ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", base + ".key", "-out", base + ".pem", "-days", "30", "-subj", "/CN=" + cn]
        if ca:
            args += ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"]
        if san:
            args += ["-addext", "subjectAltName=" + san]
        _run(*args)
        return base + ".key", base + ".pem"

    def self_signed(self, cn="localhost", san="DNS:localhost"):
        return self._self_signed(cn, san)

    def leaf(self, cn="localhost", san="DNS:localhost,IP:127.0.0.1,IP:::1", start=None, end=None,
             client=False):
        """(key, certificate) signed by this CA; start and end as
        YYYYMMDDHHMMSSZ when the validity is not "now for 30 days"."""
        base = self._path("leaf")
        _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn)
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            f.write("extendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth"))
            if san:
                f.write("subjectAltName=%s\n" % san)
        db = os.path.join(self.d, "db")
        if not os.path.isdir(db):
            os.makedirs(os.path.join(db, "new"))
            open(os.path.join(db, "index.txt"), "w").close()
            with open(os.path.join(db, "index.txt.attr"), "w") as f:
                f.write("unique_subject = no\n")
            with open(os.path.join(db, "serial"), "w") as f:
                f.write("1000\n")
            with open(os.path.join(db, "ca.cnf"), "w") as f:
                f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\nnew_certs_dir = %s/new\n"
                        "serial = %s/serial\ndefault_md = sha256\npolicy = p\ndefault_days = 30\n"
                        "[p]\ncommonName = supplied\n" % (db, db, db))
        args = ["ca", "-batch", "-notext", "-config", os.path.join(db, "ca.cnf"), "-cert", self.ca,
                "-keyfile", self.ca_key, "-in", base + ".csr", "-out", base + ".pem", "-extfile", ext]
        if start:
            args += ["-startdate", start]
        if end:
            args += ["-enddate", end]
        _run(*args)
        return base + ".key", base + ".pem"


def server_context(key, cert, client_ca=None):
    """A server-side context for key and cert; with client_ca, a client
    certificate signed by it is required."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    return ctx
