#!/usr/bin/env python3
"""Builds the PDF fixtures of the PDF library tests into OUTDIR (once; later calls return at
once). Documents come from Ghostscript and qpdf, a few are written here by hand, and one is
signed by poppler's pdfsig, so that our signatures are laid over one made by another program.
Encrypted documents come from qpdf, MuPDF (mutool) and Ghostscript, so that more than one
producer's encryption is signed.

usage: make_fixtures.py OUTDIR
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys

OUT = os.path.abspath(sys.argv[1])


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def path(name):
    return os.path.join(OUT, name)


def write_pdf(name, objects, root=1, info=None, version="1.4", extra_trailer=""):
    """objects: list of bodies for objects 1..n (bytes or str). Writes a classic xref table."""
    out = bytearray(b"%PDF-" + version.encode() + b"\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        if isinstance(body, str):
            body = body.encode("latin-1")
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    trailer = "<< /Size %d /Root %d 0 R" % (len(objects) + 1, root)
    if info:
        trailer += " /Info %d 0 R" % info
    trailer += extra_trailer + " >>"
    out += b"trailer\n" + trailer.encode() + b"\nstartxref\n%d\n%%%%EOF\n" % xref
    with open(path(name), "wb") as f:
        f.write(out)


def stream(content, extra=""):
    data = content.encode("latin-1")
    return "<< /Length %d%s >>\nstream\n" % (len(data), extra) + content + "\nendstream"


PAGE_TEXT = "BT /F1 24 Tf 72 700 Td (Fixture page) Tj ET"


def ghostscript(name, level, pages=2):
    ps = path(name + ".ps")
    with open(ps, "w") as f:
        f.write("%!PS\n/Helvetica findfont 24 scalefont setfont\n")
        f.write("1 1 %d { /n exch def 72 700 moveto (Page ) show n 10 string cvs show\n" % pages)
        f.write("72 650 moveto (Sample text for the signing tests.) show showpage } for\n")
    run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dCompatibilityLevel=" + level,
        "-sOutputFile=" + path(name), ps)
    os.remove(ps)


def incremental_update(src, dst):
    """Appends a revision that changes the document title, with a classic xref section."""
    data = open(path(src), "rb").read()
    startxref = int(re.findall(rb"startxref\s+(\d+)", data)[-1])
    trailer = re.findall(rb"trailer\s*<<(.*?)>>\s*startxref", data, re.S)[-1]
    size = int(re.search(rb"/Size\s+(\d+)", trailer).group(1))
    root = re.search(rb"/Root\s+(\d+ \d+ R)", trailer).group(1)
    out = bytearray(data)
    if not out.endswith(b"\n"):
        out += b"\n"
    off = len(out)
    out += b"%d 0 obj\n<< /Title (Changed in an update) /Producer (fixture) >>\nendobj\n" % size
    xref = len(out)
    out += b"xref\n%d 1\n%010d 00000 n \n" % (size, off)
    out += b"trailer\n<< /Size %d /Root %s /Info %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        size + 1, root, size, startxref, xref)
    open(path(dst), "wb").write(bytes(out))


def make_signer():
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("signer.key"), "-out",
        path("signer.crt"), "-subj", "/CN=Fixture Signer/O=ZuzuDID tests", "-days", "3650")
    run("openssl", "pkcs12", "-export", "-inkey", path("signer.key"), "-in", path("signer.crt"), "-passout",
        "pass:1234", "-out", path("signer.pfx"), "-name", "fixture")
    # An old-style export (RC2-40 certificate bag), as Windows used to write them.
    run("openssl", "pkcs12", "-export", "-legacy", "-inkey", path("signer.key"), "-in", path("signer.crt"),
        "-passout", "pass:1234", "-out", path("signer-legacy.pfx"))
    # A second signer with a chain: a CA and a leaf issued by it.
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
        path("ca.crt"), "-subj", "/CN=Fixture CA", "-days", "3650")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr"),
        "-subj", "/CN=Fixture Leaf")
    run("openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
        "-CAcreateserial", "-out", path("leaf.crt"), "-days", "3650")
    run("openssl", "pkcs12", "-export", "-inkey", path("leaf.key"), "-in", path("leaf.crt"), "-certfile",
        path("ca.crt"), "-passout", "pass:abc", "-out", path("leaf-chain.pfx"))
    # A certificate so large (hundreds of alternative names) that a signature carrying it does
    # not fit in 4096 bytes.
    names = ",".join("DNS:host-%03d.assinatura.example.com.br" % i for i in range(160))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("big.key"), "-out",
        path("big.crt"), "-subj", "/CN=Oversized Signer", "-days", "3650", "-addext", "subjectAltName=" + names)


def sign_with_pdfsig(src, dst):
    nss = path("nssdb")
    shutil.rmtree(nss, ignore_errors=True)
    os.makedirs(nss)
    run("certutil", "-N", "-d", "sql:" + nss, "--empty-password")
    run("pk12util", "-i", path("signer.pfx"), "-d", "sql:" + nss, "-W", "1234", "-K", "")
    run("pdfsig", "-add-signature", "-nssdir", "sql:" + nss, "-nick", "fixture", "-new-signature-field-name",
        "Assinatura externa", "-reason", "Signed by another program", path(src), path(dst))


def handmade():
    font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    # Inherited attributes: media box, crop box, rotation and resources live on the tree's
    # nodes, two levels above the pages.
    write_pdf("inherited.pdf", [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 3 /MediaBox [0 0 600 800] /Rotate 90"
        " /Resources << /Font << /F1 7 0 R >> >> >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R 6 0 R] /Count 3 /CropBox [50 40 550 760] >>",
        "<< /Type /Page /Parent 3 0 R /Contents 8 0 R >>",
        "<< /Type /Page /Parent 3 0 R /Contents 8 0 R /Rotate 0 >>",
        "<< /Type /Page /Parent 3 0 R /Contents 8 0 R >>",
        font,
        stream(PAGE_TEXT),
    ])
    # A form with other fields: a text field, a check box, a signature field whose /FT is
    # inherited by its kid, and an unsigned signature field of its own.
    write_pdf("acroform.pdf", [
        "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 11 0 R"
        " /Resources << /Font << /F1 10 0 R >> >> /Annots [5 0 R 6 0 R 8 0 R 9 0 R] >>",
        "<< /Fields [5 0 R 6 0 R 7 0 R 9 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 10 0 R >> >> >>",
        "<< /FT /Tx /T (Nome) /V (Fulano) /Type /Annot /Subtype /Widget /Rect [50 700 250 720] /P 3 0 R >>",
        "<< /FT /Btn /T (Aceite) /V /Off /AS /Off /Type /Annot /Subtype /Widget /Rect [50 650 70 670] /P 3 0 R >>",
        "<< /FT /Sig /T (Grupo) /Kids [8 0 R] >>",
        "<< /T (Testemunha) /Parent 7 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>",
        "<< /FT /Sig /T (Vazia) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>",
        font,
        stream(PAGE_TEXT),
    ])
    # Certified against changes: the catalog's DocMDP entry allows none (P 1).
    write_pdf("certified.pdf", [
        "<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 4 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached"
        " /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams /P 1 /V /1.2 >> >>] >>",
    ])
    # Certified with form filling and signing allowed (P 2): signing must go on.
    write_pdf("certified-p2.pdf", [
        "<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 4 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached"
        " /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams /P 2 /V /1.2 >> >>] >>",
    ])
    # Two pages sharing one /Annots array object (with a link on it), as some producers write.
    write_pdf("shared-annots.pdf", [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>",
        "<< /Type /Page /Parent 2 0 R /Annots 5 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Annots 5 0 R >>",
        "[6 0 R]",
        "<< /Type /Annot /Subtype /Link /Rect [50 50 150 70] /Border [0 0 0]"
        " /A << /S /URI /URI (https://example.com/) >> >>",
    ])
    # A page with no fonts at all: whatever fonts a signed copy lists come from the signature.
    write_pdf("blank.pdf", [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
        stream("0.9 g 40 40 515 762 re f"),
    ])
    # A crop box inside the media box, with an /Annots array that is an object of its own.
    write_pdf("cropbox.pdf", [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /CropBox [100 50 500 750] /Annots 4 0 R >>",
        "[]",
    ])


def encrypted():
    """Documents that open without a password (only an owner password is set), one per revision
    of the standard security handler, from three producers; and one that needs a password."""
    qpdf = [
        ("enc-r2-rc4-40.pdf", ["--allow-weak-crypto", "--encrypt", "", "owner", "40", "--"], "classic.pdf"),
        ("enc-r3-rc4-128.pdf", ["--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"],
         "classic.pdf"),
        ("enc-r4-aes-128.pdf", ["--encrypt", "", "owner", "128", "--use-aes=y", "--"], "classic.pdf"),
        ("enc-r5-aes-256.pdf", ["--encrypt", "", "owner", "256", "--force-R5", "--"], "classic.pdf"),
        ("enc-r6-aes-256.pdf", ["--encrypt", "", "owner", "256", "--"], "classic.pdf"),
        # Objects inside object streams and a cross-reference stream.
        ("enc-r6-xrefstream.pdf", ["--object-streams=generate", "--encrypt", "", "owner", "256", "--"], "classic.pdf"),
        # A form whose strings (/DA, field values) live in objects that a signature rewrites.
        ("enc-r4-acroform.pdf", ["--encrypt", "", "owner", "128", "--use-aes=y", "--"], "acroform.pdf"),
    ]
    for name, args, src in qpdf:
        run("qpdf", *args, path(src), path(name))
    for name, method in [("enc-mupdf-rc4-40.pdf", "rc4-40"), ("enc-mupdf-aes-128.pdf", "aes-128"),
                         ("enc-mupdf-aes-256.pdf", "aes-256")]:
        run("mutool", "clean", "-E", method, "-O", "owner", "-P", "-3392", path("classic.pdf"), path(name))
    run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOwnerPassword=owner",
        "-dEncryptionR=3", "-dKeyLength=128", "-dPermissions=-1852", "-sOutputFile=" + path("enc-gs-rc4-128.pdf"),
        path("classic.pdf"))
    run("qpdf", "--encrypt", "user", "owner", "256", "--", path("classic.pdf"), path("encrypted.pdf"))


def pdfa():
    """A PDF/A-2b document from Ghostscript: every font embedded, the identification in XMP."""
    ps = path("pdfa.ps")
    with open(ps, "w") as f:
        f.write("%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (PDF/A page) show showpage\n")
    run("gs", "-q", "-dPDFA=2", "-dNOPAUSE", "-dBATCH", "-dNOOUTERSAVE", "-sColorConversionStrategy=RGB",
        "-dPDFACompatibilityPolicy=1", "-sDEVICE=pdfwrite", "-sOutputFile=" + path("pdfa.pdf"), ps)
    os.remove(ps)


def damaged(src, dst):
    """A file with a wrong startxref and broken xref offsets: qpdf must rebuild it."""
    data = bytearray(open(path(src), "rb").read())
    data = re.sub(rb"startxref\s+\d+", b"startxref\n123", bytes(data))
    data = re.sub(rb"(\d{10}) 00000 n", lambda m: b"%010d 00000 n" % (int(m.group(1)) + 7), data)
    open(path(dst), "wb").write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(OUT + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path(".done-3")):
            return
        make_signer()
        ghostscript("classic.pdf", "1.4")
        ghostscript("pdf13.pdf", "1.3")
        ghostscript("pdf17.pdf", "1.7")
        ghostscript("pdf20.pdf", "2.0")
        ghostscript("large.pdf", "1.4", pages=800)
        run("qpdf", "--object-streams=generate", path("classic.pdf"), path("xrefstream.pdf"))
        run("qpdf", "--linearize", path("classic.pdf"), path("linearized.pdf"))
        run("qpdf", "--rotate=+90:1", path("classic.pdf"), path("rotated90.pdf"))
        run("qpdf", "--rotate=180:1", path("classic.pdf"), path("rotated180.pdf"))
        run("qpdf", "--rotate=+270:1", path("classic.pdf"), path("rotated270.pdf"))
        incremental_update("classic.pdf", "incremental.pdf")
        handmade()
        encrypted()
        pdfa()
        sign_with_pdfsig("classic.pdf", "signed-other.pdf")
        damaged("classic.pdf", "damaged.pdf")
        # A form template with empty signature fields and a broken xref; and an encrypted one.
        damaged("acroform.pdf", "damaged-acroform.pdf")
        damaged("enc-r4-aes-128.pdf", "damaged-encrypted.pdf")
        open(path(".done-3"), "w").close()


if __name__ == "__main__":
    main()
