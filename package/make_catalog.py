#!/usr/bin/env python3
"""Makes the driver package's catalog, unsigned: the list of the package's
files and their hashes that Windows checks a driver package against when it
stages it into the driver store. osslsigncode then signs it.

A catalog is a PKCS #7 SignedData whose content is a certificate trust list
(CTL, content type 1.3.6.1.4.1.311.10.1), as the public documentation of the
catalog and CTL formats and of Authenticode describes them:

  CertificateTrustList ::= SEQUENCE {
    subjectUsage       SEQUENCE OF OID    -- 1.3.6.1.4.1.311.12.1.1, a catalog list
    listIdentifier     OCTET STRING
    thisUpdate         UTCTime
    subjectAlgorithm   AlgorithmIdentifier -- 1.3.6.1.4.1.311.12.1.2, catalog members
    trustedSubjects    SEQUENCE OF SEQUENCE {
      subjectIdentifier  OCTET STRING      -- the member's tag: its hash in hex, UTF-16LE
      attributes         SET OF Attribute  -- its name, its kind, its hash
    }
    extensions     [0] EXPLICIT Extensions -- the catalog's own attributes
  }

Each member carries three attributes: CAT_NAMEVALUE (1.3.6.1.4.1.311.12.2.1)
"File" with its file name; CAT_MEMBERINFO (1.3.6.1.4.1.311.12.2.2) with the
subject interface package that hashes it (portable executable, or flat file);
and SPC_INDIRECT_DATA (1.3.6.1.4.1.311.2.1.4) holding its SHA-256 hash: of a
PE image the Authenticode hash (everything but the checksum, the certificate
table's directory entry and the certificate table), of any other file all its
bytes. The catalog's own attribute OSAttr "2:10.0" names the systems it is
for (Windows 10 and later).

Nothing here reads the clock: the time is the commit's, the list identifier
a hash of the members, and the members sorted by name, so one set of files
always gives the same catalog; its signature, made with the commit's time as
the signing time, is the same for the same key.

  make_catalog.py --source DIR --out zetro.cat --key KEY --certificate CRT FILE...
"""
import argparse
import datetime
import hashlib
import os
import struct
import subprocess
import sys

from driver_version import commit_epoch

# ---------------------------------------------------------------------------
# DER


def der(tag, content):
    length = len(content)
    if length < 0x80:
        encoded = bytes([length])
    else:
        raw = length.to_bytes((length.bit_length() + 7) // 8, "big")
        encoded = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + encoded + content


def sequence(*items):
    return der(0x30, b"".join(items))


def set_of(*items):
    # DER sorts the encodings of a SET OF.
    return der(0x31, b"".join(sorted(items)))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.append(0x80 | (part & 0x7F))
            part >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def integer(value):
    raw = value.to_bytes((value.bit_length() + 8) // 8 or 1, "big")
    return der(0x02, raw)


def octets(data):
    return der(0x04, data)


def bmp(text):
    return der(0x1E, text.encode("utf-16-be"))


def utc_time(epoch):
    when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return der(0x17, when.strftime("%y%m%d%H%M%SZ").encode("ascii"))


NULL = der(0x05, b"")


def explicit(number, content):
    return der(0xA0 | number, content)


def implicit_primitive(number, encoded):
    """A primitive encoding with its tag replaced by [number] IMPLICIT."""
    return bytes([0x80 | number]) + encoded[1:]


# ---------------------------------------------------------------------------
# Object identifiers

SIGNED_DATA = "1.2.840.113549.1.7.2"
CTL = "1.3.6.1.4.1.311.10.1"
CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.2"
CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
SHA256 = "2.16.840.1.101.3.4.2.1"

# Subject interface packages: the hashers of a portable executable and of a
# flat file.
PE_SUBJECT = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
FLAT_SUBJECT = "{DE351A42-8E59-11D0-8C47-00C04FC295EE}"
MEMBERINFO_VERSION = 512

# CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_NAMEASCII | CRYPTCAT_ATTR_DATAASCII
ATTRIBUTE_FLAGS = 0x10010001

# ---------------------------------------------------------------------------
# Hashes


def authenticode_digest(data):
    """SHA-256 of a PE image as Authenticode hashes it: every byte but the
    checksum, the certificate table's directory entry and the certificate
    table itself (at the end of the file, where signing puts it)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    checksum = optional + 64
    security = directories + 4 * 8
    table, size = struct.unpack_from("<II", data, security)
    end = table if size else len(data)
    if size and table + size != len(data):
        raise ValueError("the certificate table is not at the end of the image")
    digest = hashlib.sha256()
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:security])
    digest.update(data[security + 8:end])
    return digest.digest()


def is_pe(data):
    return len(data) > 0x40 and data[:2] == b"MZ" and \
        data[struct.unpack_from("<I", data, 0x3C)[0]:][:4] == b"PE\0\0"


# ---------------------------------------------------------------------------
# The catalog


def attribute(kind, value):
    return sequence(oid(kind), set_of(value))


def name_value(name, text):
    return sequence(bmp(name), integer(ATTRIBUTE_FLAGS), octets((text + "\0").encode("utf-16-le")))


def obsolete_link():
    # SpcLink: [2] EXPLICIT SpcString, the string [0] IMPLICIT BMPString.
    return explicit(2, implicit_primitive(0, bmp("<<<Obsolete>>>")))


def member(path):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    if is_pe(data):
        digest, subject = authenticode_digest(data), PE_SUBJECT
        # SpcPeImageData: flags (an empty BIT STRING), file [0] EXPLICIT SpcLink.
        kind = sequence(oid(SPC_PE_IMAGE_DATA), sequence(der(0x03, b"\0"), explicit(0, obsolete_link())))
    else:
        digest, subject = hashlib.sha256(data).digest(), FLAT_SUBJECT
        kind = sequence(oid(SPC_CAB_DATA), obsolete_link())
    indirect = sequence(kind, sequence(sequence(oid(SHA256), NULL), octets(digest)))
    tag = digest.hex().upper()
    attributes = set_of(
        attribute(CAT_NAMEVALUE, name_value("File", name)),
        attribute(CAT_NAMEVALUE, name_value("OSAttr", "2:10.0")),
        attribute(CAT_MEMBERINFO, sequence(bmp(subject), integer(MEMBERINFO_VERSION))),
        attribute(SPC_INDIRECT_DATA, indirect))
    return name, digest, sequence(octets((tag + "\0").encode("utf-16-le")), attributes)


def catalog(paths, epoch):
    members = sorted(member(path) for path in paths)
    identifier = hashlib.sha256(b"".join(name.encode() + digest for name, digest, _ in members)).digest()[:16]
    extensions = sequence(sequence(oid(CAT_NAMEVALUE), octets(name_value("OSAttr", "2:10.0"))))
    ctl = sequence(
        sequence(oid(CATALOG_LIST)),
        octets(identifier),
        utc_time(epoch),
        sequence(oid(CATALOG_LIST_MEMBER), NULL),
        sequence(*(encoded for _, _, encoded in members)),
        explicit(0, extensions))
    # SignedData with no signer yet: version 1, no digest algorithms, the
    # CTL as content, no certificates, no signer information.
    signed = sequence(integer(1), set_of(), sequence(oid(CTL), explicit(0, ctl)), set_of())
    return sequence(oid(SIGNED_DATA), explicit(0, signed))


def main():
    parser = argparse.ArgumentParser(description="Makes and signs the driver package's catalog.")
    parser.add_argument("--source", required=True, help="the repository, for the commit's time")
    parser.add_argument("--out", required=True)
    parser.add_argument("--key", required=True, help="the test signing key (PEM)")
    parser.add_argument("--certificate", required=True, help="its certificate (PEM)")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    epoch = commit_epoch(args.source)
    unsigned = args.out + ".unsigned"
    with open(unsigned, "wb") as f:
        f.write(catalog(args.files, epoch))
    if os.path.exists(args.out):
        os.remove(args.out)
    result = subprocess.run([args.osslsigncode, "sign", "-certs", args.certificate, "-key", args.key,
                             "-h", "sha256", "-time", str(epoch), "-in", unsigned, "-out", args.out],
                            capture_output=True, text=True)
    os.remove(unsigned)
    if result.returncode != 0:
        print(f"osslsigncode could not sign the catalog:\n{result.stdout}{result.stderr}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
