#!/usr/bin/python3
"""Outside reference for the ZIP crypto tests: zlib, hashlib, hmac and the cryptography
package, plus the traditional ZIP cipher written here from its published description."""
import hashlib
import hmac
import struct
import sys
import zlib


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def aes_ecb(key, data):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def entry_ctr(key, data):
    """AES over 16-byte counter blocks: little-endian counter from 1 in bytes 0-7, zeros after."""
    blocks = (len(data) + 15) // 16
    counters = b''.join(struct.pack('<QQ', i + 1, 0) for i in range(blocks))
    stream = aes_ecb(key, counters)
    return bytes(a ^ b for a, b in zip(data, stream))


CRC_TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE.append(c)


def crc_step(k, b):
    return CRC_TABLE[(k ^ b) & 0xFF] ^ (k >> 8)


class ZipCrypto:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k0, k1, k2 = self.k
        k0 = crc_step(k0, b)
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = crc_step(k2, k1 >> 24)
        self.k = [k0, k1, k2]

    def stream(self):
        t = (self.k[2] | 2) & 0xFFFF
        return ((t * (t ^ 1)) >> 8) & 0xFF

    def decrypt(self, data):
        out = bytearray()
        for c in data:
            p = c ^ self.stream()
            self.update(p)
            out.append(p)
        return bytes(out)


def entry_keys(bits, password, salt):
    kl = bits // 8
    d = hashlib.pbkdf2_hmac('sha1', password, salt, 1000, 2 * kl + 2)
    return d[:kl], d[kl:2 * kl], d[2 * kl:]


def main(argv):
    cmd = argv[1]
    if cmd == 'crc32':  # crc32 FILE OFF:LEN...
        data = read(argv[2])
        for spec in argv[3:]:
            off, length = map(int, spec.split(':'))
            print('%08x' % zlib.crc32(data[off:off + length]))
    elif cmd == 'sha1':  # sha1 FILE LEN...
        data = read(argv[2])
        for spec in argv[3:]:
            print(hashlib.sha1(data[:int(spec)]).hexdigest())
    elif cmd == 'hmac':  # hmac HEXKEY FILE
        print(hmac.new(bytes.fromhex(argv[2]), read(argv[3]), 'sha1').hexdigest())
    elif cmd == 'pbkdf2':  # pbkdf2 PWFILE HEXSALT ITER DKLEN
        print(hashlib.pbkdf2_hmac('sha1', read(argv[2]), bytes.fromhex(argv[3]), int(argv[4]), int(argv[5])).hex())
    elif cmd == 'ctr':  # ctr HEXKEY IN OUT
        write(argv[4], entry_ctr(bytes.fromhex(argv[2]), read(argv[3])))
    elif cmd == 'ecb':  # ecb HEXKEY IN OUT
        write(argv[4], aes_ecb(bytes.fromhex(argv[2]), read(argv[3])))
    elif cmd == 'zipcrypto-keys':  # zipcrypto-keys HEXPW
        print('%08x %08x %08x' % tuple(ZipCrypto(bytes.fromhex(argv[2])).k))
    elif cmd == 'zipcrypto-decrypt':  # zipcrypto-decrypt HEXPW IN OUT: header check bytes
        z = ZipCrypto(bytes.fromhex(argv[2]))
        data = read(argv[3])
        header = z.decrypt(data[:12])
        write(argv[4], z.decrypt(data[12:]))
        print('%02x%02x' % (header[10], header[11]))
    elif cmd == 'aes-decrypt':  # aes-decrypt BITS PWFILE IN OUT
        bits = int(argv[2])
        password = read(argv[3])
        data = read(argv[4])
        sl = bits // 16
        salt, verifier, body, code = data[:sl], data[sl:sl + 2], data[sl + 2:-10], data[-10:]
        ekey, hkey, pv = entry_keys(bits, password, salt)
        mac = hmac.new(hkey, body, 'sha1').digest()[:10]
        write(argv[5], entry_ctr(ekey, body))
        print('verifier %s mac %s' % ('ok' if pv == verifier else 'bad', 'ok' if mac == code else 'bad'))
    elif cmd == 'aes-encrypt':  # aes-encrypt BITS PWFILE HEXSALT IN OUT
        bits = int(argv[2])
        password = read(argv[3])
        salt = bytes.fromhex(argv[4])
        ekey, hkey, pv = entry_keys(bits, password, salt)
        body = entry_ctr(ekey, read(argv[5]))
        write(argv[6], salt + pv + body + hmac.new(hkey, body, 'sha1').digest()[:10])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
