"""The length field of every digest for inputs of 2^32 blocks and more.

The block count is preset through the test hook behind mdsum's
ORVIX_DIGEST_START_BLOCKS, so that no 256 GiB have to be hashed; the oracle
is the system's libcrypto with the bit count of its low-level context preset
to the same value (through ctypes). A 32-bit block count wraps: SHA-1 of
2^32 blocks then equals SHA-1 of none. Exits 77 when libcrypto's low-level
digest functions cannot be loaded."""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import unittest

MDSUM = os.path.join(os.environ["ORVIX_TEST_DRIVERS"], "mdsum")

u32, u64 = ctypes.c_uint32, ctypes.c_uint64


def md32_ctx(nwords):
    """The context of OpenSSL's 64-byte-block digests: nwords chaining words,
    the 64-bit bit count as two 32-bit halves, the block and its fill."""
    class Ctx(ctypes.Structure):
        _fields_ = [("h", u32 * nwords), ("Nl", u32), ("Nh", u32), ("data", u32 * 16), ("num", ctypes.c_uint),
                    ("md_len", ctypes.c_uint)]

        def set_bits(self, bits):
            self.Nl = bits & 0xFFFFFFFF
            self.Nh = (bits >> 32) & 0xFFFFFFFF
    return Ctx


class Sha512Ctx(ctypes.Structure):
    _fields_ = [("h", u64 * 8), ("Nl", u64), ("Nh", u64), ("data", u64 * 16), ("num", ctypes.c_uint),
                ("md_len", ctypes.c_uint)]

    def set_bits(self, bits):
        self.Nl = bits & (2**64 - 1)
        self.Nh = (bits >> 64) & (2**64 - 1)


# Our name, OpenSSL's function prefix, context type, block size, digest size.
DIGESTS = [
    ("MD5", "MD5", md32_ctx(4), 64, 16),
    ("SHA1", "SHA1", md32_ctx(5), 64, 20),
    ("RIPEMD160", "RIPEMD160", md32_ctx(5), 64, 20),
    ("SHA224", "SHA224", md32_ctx(8), 64, 28),
    ("SHA256", "SHA256", md32_ctx(8), 64, 32),
    ("SHA384", "SHA384", Sha512Ctx, 128, 48),
    ("SHA512", "SHA512", Sha512Ctx, 128, 64),
]

# Block counts at and around 2^32, where a 32-bit counter wraps, and far
# beyond it (the 64-byte-block digests count bits modulo 2^64).
START_BLOCKS = [2**32 - 1, 2**32, 2**40 + 3, 2**55, 2**58 + 1]
LENGTHS = [0, 55, 56, 112, 200]


def load_libcrypto():
    name = ctypes.util.find_library("crypto")
    if not name:
        return None
    try:
        lib = ctypes.CDLL(name)
        for _, prefix, _, _, _ in DIGESTS:
            for suffix in ("_Init", "_Update", "_Final"):
                getattr(lib, prefix + suffix)
    except (OSError, AttributeError):
        return None
    return lib


LIB = load_libcrypto()


def reference(prefix, ctx_type, block, nblocks, data):
    ctx = ctx_type()
    if getattr(LIB, prefix + "_Init")(ctypes.byref(ctx)) != 1:
        raise RuntimeError(prefix + "_Init failed")
    ctx.set_bits(nblocks * block * 8)
    getattr(LIB, prefix + "_Update")(ctypes.byref(ctx), data, ctypes.c_size_t(len(data)))
    out = ctypes.create_string_buffer(64)
    getattr(LIB, prefix + "_Final")(out, ctypes.byref(ctx))
    return out.raw


def ours(name, nblocks, data, portable):
    env = dict(os.environ, ORVIX_DIGEST_START_BLOCKS=str(nblocks))
    if portable:
        env["ORVIX_PORTABLE_DIGESTS"] = "1"
    r = subprocess.run([MDSUM, name], input=data, capture_output=True, env=env, check=True)
    return bytes.fromhex(r.stdout.decode().strip())


class LengthFieldTest(unittest.TestCase):
    def test_block_counts_beyond_32_bits(self):
        for name, prefix, ctx_type, block, size in DIGESTS:
            for nblocks in START_BLOCKS:
                for length in LENGTHS:
                    data = bytes((i * 7 + 1) & 0xFF for i in range(length))
                    want = reference(prefix, ctx_type, block, nblocks, data)[:size]
                    for portable in (False, True):
                        with self.subTest(digest=name, blocks=nblocks, length=length, portable=portable):
                            self.assertEqual(ours(name, nblocks, data, portable).hex(), want.hex())

    def test_a_wrapped_count_would_show(self):
        # The reference itself tells 2^32 blocks from none.
        self.assertNotEqual(reference("SHA1", md32_ctx(5), 64, 2**32, b""),
                            reference("SHA1", md32_ctx(5), 64, 0, b""))


if __name__ == "__main__":
    if LIB is None:
        print("skipped: libcrypto's low-level digest functions are not available")
        sys.exit(77)
    unittest.main()
