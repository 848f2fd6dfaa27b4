/*
 * Checks the crypto layer against published answers, its own round trips and damaged input:
 * SHA-256 digests, a replaceable random source, AES-256-GCM boxes, and P-256 keys with their
 * encodings and signatures. Hex constants are decoded once at start-up and reused as expected
 * values, while the error cases go through one helper that compares the kind of the thrown
 * CryptoError. The random source is shared by the whole process, and sealing without an explicit
 * nonce draws from it, so each test that replaces the source holds a guard that restores the
 * system one. Threaded tests record trouble in an atomic flag and assert on it only after joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"

namespace vorli::platform::crypto {
namespace {

using Kind = CryptoError::Kind;

// Turns each pair of digits into one byte, high digit first. The namespace-scope constants below
// call this during static initialisation, where a throw ends the program before any test runs, so
// a typo in one of them stops the whole binary.
Data fromHex(std::string_view hex) {
    // The loop reads two digits per step, so an odd length would make hex[i + 1] read past the end
    // on the last step.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit");
    };
    Data out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // For "4f" the digits are 4 and 15: 4 << 4 is 64, and 64 | 15 gives 79, which is 0x4f.
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// Joins the parts in argument order, so a known answer can be written in the layout seal produces:
// nonce, ciphertext, tag.
Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const Data& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Runs `body`, which must throw a CryptoError of `kind`.
void expectCryptoError(Kind kind, const std::function<void()>& body) {
    // Only CryptoError is caught. Any other exception type leaves the helper and fails the calling
    // test through GoogleTest's own handler.
    try {
        body();
        // Reached only when body returned normally. ADD_FAILURE records the failure and carries
        // on, so it does not end up in the catch below.
        ADD_FAILURE() << "no CryptoError thrown";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

// Puts the system random source back after each test that replaces it.
class RandomSourceGuard {
public:
    RandomSourceGuard() = default;
    // Copying is forbidden because a copy's destructor would put the system source back while the
    // original guard's test is still using its replacement.
    RandomSourceGuard(const RandomSourceGuard&) = delete;
    RandomSourceGuard& operator=(const RandomSourceGuard&) = delete;
    // An empty function means the system source. Running this in a destructor restores it on early
    // returns and exceptions too, so a source whose captures refer to a test's locals does not
    // stay installed after that test.
    ~RandomSourceGuard() { installRandomSource({}); }
};

// Uses EXPECT_EQ because the fatal ASSERT macros need a function returning void. If the draw
// fails, the test is marked failed but still gets the buffer back in whatever state the source
// left it.
Data draw(std::size_t count) {
    Data out(count);
    EXPECT_EQ(randomBytes(out.data(), out.size()), 0);
    return out;
}

// MARK: - SHA-256

TEST(CryptoSha256, EmptyInput) {
    EXPECT_EQ(hexString(sha256(Data{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A default string_view has a null data pointer, so this also covers hashing a null pointer
    // with length zero.
    EXPECT_EQ(hexString(sha256(std::string_view{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoSha256, Abc) {
    const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(hexString(sha256(std::string_view("abc"))), expected);
    EXPECT_EQ(hexString(sha256(dataFromString("abc"))), expected);
}

// The message is 56 bytes. Padding adds at least one marker byte and an 8-byte length, 65 bytes in
// all, which no longer fits one 64-byte block and forces a second.
TEST(CryptoSha256, TwoBlockMessage) {
    EXPECT_EQ(hexString(sha256(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding has to form a block of its own.
TEST(CryptoSha256, OneMillionA) {
    EXPECT_EQ(hexString(sha256(Data(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoSha256, TextWithNulBytesIsHashedWhole) {
    // The explicit length 3 keeps the NUL and the "b". Built from the literal alone, the string
    // would stop after "a".
    const std::string text("a\0b", 3);
    EXPECT_EQ(sha256(std::string_view(text)), sha256(dataFromString(text)));
    // Code that treated the text as a C string would hash just "a" and make these two digests
    // equal.
    EXPECT_NE(sha256(std::string_view(text)), sha256(std::string_view("a")));
    EXPECT_EQ(sha256(std::string_view(text)).size(), 32u);
}

// MARK: - Random

TEST(CryptoRandom, SystemSourceGivesDifferentDraws) {
    // Two honest 32-byte draws coincide with probability 2^-256, so comparing them does not make
    // the test flaky.
    const Data first = draw(32);
    const Data second = draw(32);
    EXPECT_NE(first, second);
    EXPECT_NE(first, Data(32, 0));
}

TEST(CryptoRandom, ZeroCountSucceeds) {
    // A null pointer is acceptable as long as the count is zero. The second call passes a real
    // address and uses 0x5a as a marker to show that nothing is written through it.
    EXPECT_EQ(randomBytes(nullptr, 0), 0);
    std::uint8_t byte = 0x5a;
    EXPECT_EQ(randomBytes(&byte, 0), 0);
    EXPECT_EQ(byte, 0x5a);
}

TEST(CryptoRandom, LargeDraw) {
    // 1 << 20 is 1,048,576 bytes in a single request. The status is checked inside draw.
    const Data bytes = draw(1 << 20);
    EXPECT_NE(bytes, Data(1 << 20, 0));
}

TEST(CryptoRandom, InstalledSourceStatusIsReturned) {
    RandomSourceGuard guard;
    std::size_t seenCount = 0;
    installRandomSource([&](std::uint8_t* out, std::size_t count) -> std::int32_t {
        seenCount = count;
        std::fill(out, out + count, 0xab);
        // A nonzero status must come back unchanged, not mapped to a generic failure. The bytes
        // the source wrote before failing also stay in the caller's buffer, as the last check
        // shows.
        return -25291;
    });
    Data out(7);
    EXPECT_EQ(randomBytes(out.data(), out.size()), -25291);
    EXPECT_EQ(seenCount, 7u);
    EXPECT_EQ(out, Data(7, 0xab));
}

TEST(CryptoRandom, InstalledSourceSuccessIsPassedThrough) {
    RandomSourceGuard guard;
    installRandomSource([](std::uint8_t* out, std::size_t count) -> std::int32_t {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i);
        return 0;
    });
    EXPECT_EQ(draw(4), (Data{0, 1, 2, 3}));
}

TEST(CryptoRandom, EmptyFunctionRestoresSystemSource) {
    RandomSourceGuard guard;
    // Status 1 marks draws served by this source, because the system source reports 0. It leaves
    // the buffer alone, so the status is the only sign of which source answered.
    installRandomSource([](std::uint8_t*, std::size_t) -> std::int32_t { return 1; });
    Data out(32);
    EXPECT_EQ(randomBytes(out.data(), out.size()), 1);
    installRandomSource({});
    const Data first = draw(32);
    const Data second = draw(32);
    EXPECT_NE(first, second);
}

TEST(CryptoRandom, SourceMayReplaceItself) {
    RandomSourceGuard guard;
    // The source is replaced while it is still running, so randomBytes cannot hold the lock that
    // installing needs during the call. The first draw still returns this source's 3, and the
    // second already comes from the system and returns 0.
    installRandomSource([](std::uint8_t*, std::size_t) -> std::int32_t {
        installRandomSource({});  // must not deadlock
        return 3;
    });
    Data out(8);
    EXPECT_EQ(randomBytes(out.data(), out.size()), 3);
    EXPECT_EQ(randomBytes(out.data(), out.size()), 0);
}

// Four threads make 8,000 draws while a fifth switches the source 1,000 times. Each draw must be
// answered entirely by one source, so 0 and 7 are the only statuses allowed.
TEST(CryptoRandom, ConcurrentDrawsAndInstalls) {
    RandomSourceGuard guard;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::uint8_t bytes[16];
                const std::int32_t status = randomBytes(bytes, sizeof bytes);
                // Threads only set the flag; the assertion waits until after the joins, when no
                // thread can change it any more.
                if (status != 0 && status != 7) failed = true;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) {
            installRandomSource([](std::uint8_t*, std::size_t) -> std::int32_t { return 7; });
            installRandomSource({});
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

// MARK: - AES-256-GCM

// Test Case 16 of McGrew & Viega, "The Galois/Counter Mode of Operation (GCM)".
const Data kCase16Key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Data kCase16Nonce = fromHex("cafebabefacedbaddecaf888");
// 60 bytes, that is three full AES blocks and 12 bytes of a fourth, so the known answer also
// covers a partial last block. GCM does not pad, so the ciphertext below has the same length.
const Data kCase16Plaintext = fromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const Data kCase16AssociatedData = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const Data kCase16Ciphertext = fromHex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
const Data kCase16Tag = fromHex("76fc6ece0f4e1768cddf8853bb2d551b");

TEST(CryptoAesGcm, KnownAnswerTestCase16) {
    const Data box = aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData, kCase16Nonce);
    // The box is 12 bytes of nonce, 60 of ciphertext and 16 of tag, 88 in all. Comparing hex
    // strings makes a mismatch readable in the failure message.
    EXPECT_EQ(hexString(box), hexString(concat({kCase16Nonce, kCase16Ciphertext, kCase16Tag})));
    EXPECT_EQ(aesgcm::open(kCase16Key, box, kCase16AssociatedData), kCase16Plaintext);
}

TEST(CryptoAesGcm, KnownAnswerTestCases13And14) {
    const Data zeroKey(32, 0);
    const Data zeroNonce(12, 0);
    // Test Case 13: empty plaintext, the box is nonce ‖ tag.
    EXPECT_EQ(hexString(aesgcm::seal(zeroKey, {}, {}, zeroNonce)),
              hexString(zeroNonce) + "530f8afbc74536b9a963b4f1c4cb738b");
    // Test Case 14: one zero block.
    EXPECT_EQ(hexString(aesgcm::seal(zeroKey, Data(16, 0), {}, zeroNonce)),
              hexString(zeroNonce) + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    // The literal is 12 nonce bytes followed by the 16-byte tag of Test Case 13. Leaving out the
    // associated data must mean the same as passing it empty, or the tag would not match.
    EXPECT_EQ(aesgcm::open(zeroKey, fromHex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b")), Data{});
}

TEST(CryptoAesGcm, EmptyPlaintextRoundTrip) {
    const Data key = draw(32);
    const Data box = aesgcm::seal(key, {});
    // Even an empty message costs 28 bytes, 12 of nonce and 16 of tag, which is the smallest box
    // open can accept.
    EXPECT_EQ(box.size(), aesgcm::kNonceSize + aesgcm::kTagSize);
    EXPECT_EQ(aesgcm::open(key, box), Data{});
}

TEST(CryptoAesGcm, LargePlaintextRoundTrip) {
    const Data key = draw(32);
    // (1 << 22) + 3 is 4,194,307 bytes, three more than a multiple of the 16-byte block, so a
    // large input is combined with a partial last block.
    const Data plaintext = draw((std::size_t{1} << 22) + 3);
    const Data associatedData = dataFromString("header");
    const Data box = aesgcm::seal(key, plaintext, associatedData);
    ASSERT_EQ(box.size(), plaintext.size() + 28);
    EXPECT_EQ(aesgcm::open(key, box, associatedData), plaintext);
}

TEST(CryptoAesGcm, RandomNoncesDiffer) {
    const Data key = draw(32);
    const Data plaintext = dataFromString("same message");
    const Data first = aesgcm::seal(key, plaintext);
    const Data second = aesgcm::seal(key, plaintext);
    // The first 12 bytes of a box are its nonce. Repeating one under the same key breaks GCM's
    // guarantees, so two seals of the same message must not share it. Since it travels in the box,
    // open needs no nonce argument.
    EXPECT_NE(Data(first.begin(), first.begin() + 12), Data(second.begin(), second.begin() + 12));
    EXPECT_EQ(aesgcm::open(key, first), plaintext);
    EXPECT_EQ(aesgcm::open(key, second), plaintext);
}

TEST(CryptoAesGcm, SealTakesItsNonceFromRandomBytes) {
    RandomSourceGuard guard;
    installRandomSource([](std::uint8_t* out, std::size_t count) -> std::int32_t {
        const Data nonce = fromHex("cafebabefacedbaddecaf888");
        // Insists that seal asks for all 12 nonce bytes in one request. Any other count returns a
        // failing status, so the comparison with the known answer could not succeed.
        if (count != nonce.size()) return 1;
        std::copy(nonce.begin(), nonce.end(), out);
        return 0;
    });
    EXPECT_EQ(aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData),
              concat({kCase16Nonce, kCase16Ciphertext, kCase16Tag}));
}

TEST(CryptoAesGcm, RandomFailureThrowsLibraryError) {
    RandomSourceGuard guard;
    installRandomSource([](std::uint8_t*, std::size_t) -> std::int32_t { return -1; });
    // The key has a valid length, so the failing random source is the only thing left to go wrong.
    expectCryptoError(Kind::library, [] { aesgcm::seal(Data(32, 1), dataFromString("x")); });
}

TEST(CryptoAesGcm, KeyMustBe32Bytes) {
    // 16 and 24 bytes are valid AES key lengths in general, but here only AES-256 is accepted, so
    // they are refused like the odd sizes.
    for (std::size_t size : {0u, 16u, 24u, 31u, 33u, 64u}) {
        const Data key(size, 7);
        expectCryptoError(Kind::incorrectKeySize, [&] { aesgcm::seal(key, dataFromString("x")); });
        expectCryptoError(Kind::incorrectKeySize, [&] { aesgcm::seal(key, dataFromString("x"), {}, Data(12, 0)); });
        // A 40-byte box is longer than the 28-byte minimum, so the key length is the reported
        // problem and not the box format.
        expectCryptoError(Kind::incorrectKeySize, [&] { aesgcm::open(key, Data(40, 0)); });
    }
}

TEST(CryptoAesGcm, NonceMustBe12Bytes) {
    // Size 0 matters: an explicitly passed empty nonce is an error and does not mean "draw one for
    // me", which is what leaving the argument out does.
    for (std::size_t size : {0u, 8u, 11u, 13u, 16u}) {
        expectCryptoError(Kind::invalidFormat, [&] { aesgcm::seal(kCase16Key, kCase16Plaintext, {}, Data(size, 0)); });
    }
}

TEST(CryptoAesGcm, ShortBoxIsInvalidFormat) {
    expectCryptoError(Kind::invalidFormat, [] { aesgcm::open(kCase16Key, {}); });
    // 27 bytes is one short of nonce plus tag. Length problems are reported as invalidFormat
    // before authentication is considered.
    expectCryptoError(Kind::invalidFormat, [] { aesgcm::open(kCase16Key, Data(27, 0)); });
    // 28 bytes is a well-formed empty box; these ones just do not authenticate.
    expectCryptoError(Kind::authenticationFailure, [] { aesgcm::open(kCase16Key, Data(28, 0)); });
}

TEST(CryptoAesGcm, WrongKeyFails) {
    const Data box = aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData);
    Data otherKey = kCase16Key;
    otherKey[31] ^= 0x01;
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(otherKey, box, kCase16AssociatedData); });
}

TEST(CryptoAesGcm, FlippedByteAnywhereFails) {
    const Data box = aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData);
    // Of the 88 bytes, indices 0 to 11 are the nonce, 12 to 71 the ciphertext and 72 to 87 the
    // tag. A change in any of the three must fail in the same way, without telling the caller
    // which part was hit.
    for (std::size_t i = 0; i < box.size(); ++i) {
        Data changed = box;
        changed[i] ^= 0x80;
        expectCryptoError(Kind::authenticationFailure,
                          [&] { aesgcm::open(kCase16Key, changed, kCase16AssociatedData); });
    }
}

TEST(CryptoAesGcm, DifferentAssociatedDataFails) {
    const Data box = aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData);
    Data changed = kCase16AssociatedData;
    changed[0] ^= 0x01;
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(kCase16Key, box, changed); });
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(kCase16Key, box); });
    Data longer = kCase16AssociatedData;
    // GCM pads associated data with zeros to a full block, so 20 bytes and the same 20 plus a zero
    // look alike there. Only the length that also goes into the tag tells them apart.
    longer.push_back(0);
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(kCase16Key, box, longer); });

    const Data withoutAssociatedData = aesgcm::seal(kCase16Key, kCase16Plaintext);
    expectCryptoError(Kind::authenticationFailure,
                      [&] { aesgcm::open(kCase16Key, withoutAssociatedData, kCase16AssociatedData); });
}

TEST(CryptoAesGcm, TruncatedOrExtendedBoxFails) {
    const Data box = aesgcm::seal(kCase16Key, kCase16Plaintext, kCase16AssociatedData);
    // 87 bytes still pass the length check, so the cut shows up as a failed authentication and not
    // as invalidFormat: the last 16 bytes are no longer the original tag.
    const Data truncated(box.begin(), box.end() - 1);
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(kCase16Key, truncated, kCase16AssociatedData); });
    Data extended = box;
    extended.push_back(0);
    expectCryptoError(Kind::authenticationFailure, [&] { aesgcm::open(kCase16Key, extended, kCase16AssociatedData); });
}

TEST(CryptoAesGcm, ConcurrentUse) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the thread runs. Each
        // thread gets its own length, 1000 to 1003, and its own fill byte, so data mixed up
        // between threads would show as a wrong plaintext.
        threads.emplace_back([&, t] {
            const Data plaintext(1000 + t, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 200; ++i) {
                const Data box = aesgcm::seal(kCase16Key, plaintext, kCase16AssociatedData);
                if (aesgcm::open(kCase16Key, box, kCase16AssociatedData) != plaintext) failed = true;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

// MARK: - P-256

const std::string kSpkiPrefixHex = "3059301306072a8648ce3d020106082a8648ce3d030107034200";
// Coordinates of the curve's generator G, 32 big-endian bytes each. Multiplying G by a private
// scalar gives the public key.
const std::string kGxHex = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGyHex = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The group order n. A private scalar must lie between 1 and n - 1, so this value is the first one
// too large and the next constant the last one allowed.
const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kOrderMinusOneHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

// RFC 6979, A.2.5: the P-256 key and its deterministic ECDSA/SHA-256 signature of "sample".
const std::string kRfcScalarHex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string kRfcUxHex = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const std::string kRfcUyHex = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// DER: a sequence of 0x46 = 70 bytes holding two integers of 2 + 33 bytes. Both values start with
// a byte of 0x80 or more and need a leading zero to stay positive, which gives the maximum total
// of 72 bytes.
const std::string kRfcSampleSignatureHex =
    "3046"
    "022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// The raw form is big-endian, so the one goes in the last byte. Its public key is G itself, which
// gives the tests a key with known coordinates.
Data scalarOne() {
    Data raw(32, 0);
    raw[31] = 1;
    return raw;
}

TEST(CryptoP256, ScalarOneGivesTheGenerator) {
    const P256PrivateKey key = P256PrivateKey::fromRawRepresentation(scalarOne());
    const Data der = key.publicKey().derRepresentation();
    // 26 bytes of prefix, the 04 that marks an uncompressed point, and two 32-byte coordinates
    // make 91.
    EXPECT_EQ(der.size(), 91u);
    EXPECT_EQ(hexString(der), kSpkiPrefixHex + "04" + kGxHex + kGyHex);
    EXPECT_EQ(key.publicKey().pemRepresentation(),
              "-----BEGIN PUBLIC KEY-----\n"
              "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaxfR8uEsQkf4vOblY6RA8ncDfYEt\n"
              "6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q==\n"
              "-----END PUBLIC KEY-----\n");
}

TEST(CryptoP256, OrderMinusOneGivesMinusGenerator) {
    // n times G is the point at infinity, so (n - 1) times G is -G. This is also the upper edge of
    // the accepted range.
    const P256PrivateKey key = P256PrivateKey::fromRawRepresentation(fromHex(kOrderMinusOneHex));
    // -G = (Gx, p - Gy).
    EXPECT_EQ(hexString(key.publicKey().derRepresentation()),
              kSpkiPrefixHex + "04" + kGxHex + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
    EXPECT_EQ(hexString(key.rawRepresentation()), kOrderMinusOneHex);
}

TEST(CryptoP256, RfcKeyGivesItsPublicKey) {
    const P256PrivateKey key = P256PrivateKey::fromRawRepresentation(fromHex(kRfcScalarHex));
    EXPECT_EQ(hexString(key.publicKey().derRepresentation()), kSpkiPrefixHex + "04" + kRfcUxHex + kRfcUyHex);
    EXPECT_EQ(hexString(key.rawRepresentation()), kRfcScalarHex);
}

TEST(CryptoP256, KnownSignatureVerifies) {
    const P256PublicKey publicKey = P256PublicKey::fromDER(fromHex(kSpkiPrefixHex + "04" + kRfcUxHex + kRfcUyHex));
    const Data signature = fromHex(kRfcSampleSignatureHex);
    EXPECT_TRUE(publicKey.isValidSignature(signature, dataFromString("sample")));
    EXPECT_FALSE(publicKey.isValidSignature(signature, dataFromString("test")));
    EXPECT_FALSE(publicKey.isValidSignature(signature, dataFromString("sample ")));
}

TEST(CryptoP256, RawRepresentationWrongLengthIsIncorrectKeySize) {
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        // The length is judged first, giving incorrectKeySize. A 32-byte value outside the range
        // is a different error, invalidKey, tested next.
        expectCryptoError(Kind::incorrectKeySize, [&] { P256PrivateKey::fromRawRepresentation(Data(size, 1)); });
    }
}

TEST(CryptoP256, RawRepresentationOutOfRangeIsInvalidKey) {
    expectCryptoError(Kind::invalidKey, [] { P256PrivateKey::fromRawRepresentation(Data(32, 0)); });
    expectCryptoError(Kind::invalidKey, [] { P256PrivateKey::fromRawRepresentation(fromHex(kOrderHex)); });
    Data orderPlusOne = fromHex(kOrderHex);
    // The last byte goes from 0x51 to 0x52 without a carry, so this really is n + 1.
    orderPlusOne[31] += 1;
    expectCryptoError(Kind::invalidKey, [&] { P256PrivateKey::fromRawRepresentation(orderPlusOne); });
    expectCryptoError(Kind::invalidKey, [] { P256PrivateKey::fromRawRepresentation(Data(32, 0xff)); });
}

TEST(CryptoP256, ShortScalarIsLeftPadded) {
    EXPECT_EQ(P256PrivateKey::fromRawRepresentation(scalarOne()).rawRepresentation(), scalarOne());
    Data raw = fromHex(kRfcScalarHex);
    // With two zero bytes in front, the number needs only 30 bytes. An export in minimal length
    // would return 30 and could not be read back, so the result must be padded to 32. Random keys
    // rarely start with a zero byte, hence the fixed value.
    raw[0] = 0;
    raw[1] = 0;
    const Data back = P256PrivateKey::fromRawRepresentation(raw).rawRepresentation();
    EXPECT_EQ(back.size(), 32u);
    EXPECT_EQ(back, raw);
}

TEST(CryptoP256, GeneratedKeyRoundTripsThroughRaw) {
    for (int i = 0; i < 20; ++i) {
        const P256PrivateKey key = P256PrivateKey::generate();
        const Data raw = key.rawRepresentation();
        ASSERT_EQ(raw.size(), 32u);
        const P256PrivateKey again = P256PrivateKey::fromRawRepresentation(raw);
        EXPECT_EQ(again.rawRepresentation(), raw);
        EXPECT_TRUE(again.publicKey() == key.publicKey());
        // Signs with the re-imported key and verifies with the original's public key, so the two
        // must really be the same key and not just print the same bytes.
        EXPECT_TRUE(key.publicKey().isValidSignature(again.signatureDER(dataFromString("m")), dataFromString("m")));
    }
}

TEST(CryptoP256, GeneratedKeysDiffer) {
    const P256PrivateKey first = P256PrivateKey::generate();
    const P256PrivateKey second = P256PrivateKey::generate();
    EXPECT_NE(first.rawRepresentation(), second.rawRepresentation());
    EXPECT_FALSE(first.publicKey() == second.publicKey());
}

TEST(CryptoP256, PublicKeyDerIsUncompressedSubjectPublicKeyInfo) {
    const Data der = P256PrivateKey::generate().publicKey().derRepresentation();
    ASSERT_EQ(der.size(), 91u);
    EXPECT_EQ(hexString(Data(der.begin(), der.begin() + 27)), kSpkiPrefixHex + "04");
}

TEST(CryptoP256, PemHasSixtyFourCharacterLines) {
    const P256PublicKey publicKey = P256PrivateKey::generate().publicKey();
    const std::string pem = publicKey.pemRepresentation();
    const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string end = "-----END PUBLIC KEY-----\n";
    // 91 bytes become 31 groups of 4 base64 characters, 124 in all: one line of 64 and one of 60,
    // each plus its newline.
    ASSERT_EQ(pem.size(), begin.size() + 65 + 61 + end.size());
    EXPECT_EQ(pem.substr(0, begin.size()), begin);
    EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
    const std::string body = pem.substr(begin.size(), 65 + 61);
    EXPECT_EQ(body[64], '\n');
    EXPECT_EQ(body[125], '\n');
    EXPECT_EQ(body.find('\n'), 64u);
    // Skips the newline at index 64 and leaves out the one at 125 before decoding.
    EXPECT_EQ(base64Decoded(body.substr(0, 64) + body.substr(65, 60)), publicKey.derRepresentation());
}

TEST(CryptoP256, DerAndPemRoundTrip) {
    const P256PublicKey publicKey = P256PrivateKey::generate().publicKey();
    const P256PublicKey fromDer = P256PublicKey::fromDER(publicKey.derRepresentation());
    const P256PublicKey fromPem = P256PublicKey::fromPEM(publicKey.pemRepresentation());
    EXPECT_TRUE(fromDer == publicKey);
    EXPECT_TRUE(fromPem == publicKey);
    EXPECT_EQ(fromPem.derRepresentation(), publicKey.derRepresentation());
    EXPECT_EQ(fromPem.pemRepresentation(), publicKey.pemRepresentation());
}

TEST(CryptoP256, PemReaderToleratesCrlfAndSurroundingWhitespace) {
    std::string pem = P256PrivateKey::fromRawRepresentation(scalarOne()).publicKey().pemRepresentation();
    std::string crlf;
    for (char c : pem) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    const P256PublicKey parsed = P256PublicKey::fromPEM("\n  " + crlf + "\n\n");
    EXPECT_EQ(hexString(parsed.derRepresentation()), kSpkiPrefixHex + "04" + kGxHex + kGyHex);
    // The base64 in one line is fine too.
    const P256PublicKey oneLine = P256PublicKey::fromPEM(
        "-----BEGIN PUBLIC KEY-----\n"
        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q==\n"
        "-----END PUBLIC KEY-----");
    // That input also has no newline after its END line, so the final line break is optional.
    EXPECT_TRUE(oneLine == parsed);
}

TEST(CryptoP256, CompressedPointIsAcceptedAndReencodedUncompressed) {
    // The leading 03 says that y is odd, which fits G, whose y ends in f5. The reader recovers y
    // from x, and the encoder then writes the full 04 form.
    const Data compressed = fromHex("3039301306072a8648ce3d020106082a8648ce3d030107032200" "03" + kGxHex);
    const P256PublicKey parsed = P256PublicKey::fromDER(compressed);
    EXPECT_EQ(hexString(parsed.derRepresentation()), kSpkiPrefixHex + "04" + kGxHex + kGyHex);
}

TEST(CryptoP256, MalformedDerIsInvalidFormat) {
    const Data valid = fromHex(kSpkiPrefixHex + "04" + kGxHex + kGyHex);
    expectCryptoError(Kind::invalidFormat, [] { P256PublicKey::fromDER({}); });
    expectCryptoError(Kind::invalidFormat, [] { P256PublicKey::fromDER(dataFromString("not a key at all")); });
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromDER(Data(valid.begin(), valid.end() - 1)); });
    Data trailing = valid;
    // The structure before the extra byte is complete and valid, so the reader has to check that
    // it used up the whole input.
    trailing.push_back(0);
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromDER(trailing); });
    // The raw point alone is not a SubjectPublicKeyInfo.
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromDER(Data(valid.begin() + 26, valid.end())); });
}

TEST(CryptoP256, PointOffTheCurveIsRejected) {
    Data offCurve = fromHex(kSpkiPrefixHex + "04" + kGxHex + kGyHex);
    // For a given x only y and p - y lie on the curve, so changing the lowest bit of y leaves it.
    // Either error kind is accepted, which is why expectCryptoError, with its single kind, is not
    // used.
    offCurve.back() ^= 0x01;
    try {
        P256PublicKey::fromDER(offCurve);
        ADD_FAILURE() << "a point off the curve was accepted";
    } catch (const CryptoError& error) {
        EXPECT_TRUE(error.kind() == Kind::invalidFormat || error.kind() == Kind::invalidKey) << error.what();
    }
}

TEST(CryptoP256, OtherKeyTypesAreInvalidKey) {
    const Data p384 = fromHex(
        "3076301006072a8648ce3d020106052b8104002203620004"
        "39d3c203fc69820e8016d6fad6036fe90399daf6c0a312008ed33b89c4d08f1c9307b589bf6b511998bb5d01dc6e8e17"
        "21412a2a44c7da03c026bcba5ce7ecedb45dd189cf3ca4b7e0287525827be96453ce95d3b3b677b5db5ff616eeb67974");
    // Well-formed keys of another type are invalidKey, whereas bytes that cannot be parsed are
    // invalidFormat. Callers can tell the two apart, so the distinction has to survive changes to
    // the parser.
    expectCryptoError(Kind::invalidKey, [&] { P256PublicKey::fromDER(p384); });
    const Data ed25519 = fromHex("302a300506032b65700321003b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
    expectCryptoError(Kind::invalidKey, [&] { P256PublicKey::fromDER(ed25519); });
    const std::string ed25519Pem = "-----BEGIN PUBLIC KEY-----\n" + base64Encoded(ed25519, 64) + "-----END PUBLIC KEY-----\n";
    expectCryptoError(Kind::invalidKey, [&] { P256PublicKey::fromPEM(ed25519Pem); });
}

TEST(CryptoP256, MalformedPemIsInvalidFormat) {
    const std::string pem = P256PrivateKey::fromRawRepresentation(scalarOne()).publicKey().pemRepresentation();
    expectCryptoError(Kind::invalidFormat, [] { P256PublicKey::fromPEM(""); });
    expectCryptoError(Kind::invalidFormat, [] { P256PublicKey::fromPEM("garbage"); });
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromPEM(pem.substr(0, pem.size() - 10)); });
    std::string privateLabel = pem;
    privateLabel.replace(privateLabel.find("PUBLIC"), 6, "PRIVATE");
    // The first replacement changed the BEGIN line, so the same search now finds the END line.
    // Both labels then agree, and the input is refused for its label and not for a mismatch.
    privateLabel.replace(privateLabel.find("PUBLIC"), 6, "PRIVATE");
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromPEM(privateLabel); });
    std::string badBase64 = pem;
    // The BEGIN line takes 27 characters with its newline, so index 30 is the fourth base64
    // character.
    badBase64[30] = '*';
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromPEM(badBase64); });
    expectCryptoError(Kind::invalidFormat, [&] { P256PublicKey::fromPEM(pem + "trailing text"); });
    expectCryptoError(Kind::invalidFormat,
                      [] { P256PublicKey::fromPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"); });
}

TEST(CryptoP256, SignatureVerifies) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const Data message = dataFromString("a message to sign");
    const Data signature = key.signatureDER(message);
    EXPECT_EQ(signature[0], 0x30);
    // The length varies because DER drops leading zero bytes of r and s. The upper bound is 2 + 2
    // * (2 + 33) = 72.
    EXPECT_LE(signature.size(), 72u);
    EXPECT_TRUE(key.publicKey().isValidSignature(signature, message));
    // Through the public key's encodings as well.
    EXPECT_TRUE(P256PublicKey::fromDER(key.publicKey().derRepresentation()).isValidSignature(signature, message));
    EXPECT_TRUE(P256PublicKey::fromPEM(key.publicKey().pemRepresentation()).isValidSignature(signature, message));
}

TEST(CryptoP256, SignaturesUseRandomNonces) {
    const P256PrivateKey key = P256PrivateKey::fromRawRepresentation(fromHex(kRfcScalarHex));
    const Data message = dataFromString("sample");
    const Data first = key.signatureDER(message);
    const Data second = key.signatureDER(message);
    EXPECT_NE(first, second);
    EXPECT_NE(hexString(first), kRfcSampleSignatureHex);  // not RFC 6979's deterministic nonce
    EXPECT_TRUE(key.publicKey().isValidSignature(first, message));
    EXPECT_TRUE(key.publicKey().isValidSignature(second, message));
}

TEST(CryptoP256, EmptyAndLargeMessages) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const Data large(3 << 20, 0x42);
    EXPECT_TRUE(key.publicKey().isValidSignature(key.signatureDER({}), {}));
    EXPECT_TRUE(key.publicKey().isValidSignature(key.signatureDER(large), large));
    // One zero byte is a different message from no bytes at all.
    EXPECT_FALSE(key.publicKey().isValidSignature(key.signatureDER({}), Data{0}));
}

TEST(CryptoP256, InvalidSignaturesAreFalse) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey publicKey = key.publicKey();
    const Data message = dataFromString("message");
    const Data signature = key.signatureDER(message);

    EXPECT_FALSE(publicKey.isValidSignature(signature, dataFromString("messagf")));
    EXPECT_FALSE(P256PrivateKey::generate().publicKey().isValidSignature(signature, message));
    EXPECT_FALSE(publicKey.isValidSignature({}, message));
    EXPECT_FALSE(publicKey.isValidSignature(dataFromString("not DER"), message));
    EXPECT_FALSE(publicKey.isValidSignature(Data(signature.begin(), signature.end() - 1), message));
    Data appended = signature;
    appended.push_back(0);
    EXPECT_FALSE(publicKey.isValidSignature(appended, message));
    // The flipped bits fall in DER tags and lengths as well as in r and s. Bytes that no longer
    // parse must also give false: an exception would fail the test.
    for (std::size_t i = 0; i < signature.size(); ++i) {
        Data changed = signature;
        changed[i] ^= 0x01;
        EXPECT_FALSE(publicKey.isValidSignature(changed, message)) << "byte " << i;
    }
    // r = s = 0, r = n.
    EXPECT_FALSE(publicKey.isValidSignature(fromHex("3006020100020100"), message));
    // r must be below the order n, so r = n with s = 1 is refused. The length 0x26 is 38: 35 bytes
    // for r and 3 for s.
    EXPECT_FALSE(publicKey.isValidSignature(fromHex("3026022100" + kOrderHex + "020101"), message));
    // Still works after all those failures.
    EXPECT_TRUE(publicKey.isValidSignature(signature, message));
}

TEST(CryptoP256, CopyAndMoveOfKeys) {
    const P256PrivateKey original = P256PrivateKey::generate();
    const Data raw = original.rawRepresentation();
    const Data message = dataFromString("copy");

    P256PrivateKey copy = original;
    EXPECT_EQ(copy.rawRepresentation(), raw);
    P256PrivateKey assigned = P256PrivateKey::generate();
    assigned = copy;
    EXPECT_EQ(assigned.rawRepresentation(), raw);
    // An assignment that released the old key before taking the new one could lose the key here,
    // where both are the same object.
    assigned = assigned;  // self-assignment keeps the key
    EXPECT_EQ(assigned.rawRepresentation(), raw);

    P256PrivateKey moved = std::move(copy);
    EXPECT_EQ(moved.rawRepresentation(), raw);
    P256PrivateKey moveAssigned = P256PrivateKey::generate();
    // The target already holds a generated key, which the move has to replace. The moved-from
    // objects are not used again.
    moveAssigned = std::move(moved);
    EXPECT_TRUE(original.publicKey().isValidSignature(moveAssigned.signatureDER(message), message));

    P256PublicKey publicKey = original.publicKey();
    P256PublicKey publicCopy = publicKey;
    EXPECT_TRUE(publicCopy == publicKey);
    P256PublicKey publicAssigned = P256PrivateKey::generate().publicKey();
    publicAssigned = publicKey;
    EXPECT_TRUE(publicAssigned == publicKey);
    P256PublicKey publicMoved = std::move(publicCopy);
    EXPECT_TRUE(publicMoved == publicKey);
    P256PublicKey publicMoveAssigned = P256PrivateKey::generate().publicKey();
    publicMoveAssigned = std::move(publicMoved);
    EXPECT_TRUE(publicMoveAssigned.isValidSignature(original.signatureDER(message), message));

    // The copies outlive the original they were made from.
    std::vector<P256PublicKey> keys;
    {
        const P256PrivateKey temporary = P256PrivateKey::generate();
        keys.push_back(temporary.publicKey());
        // Copies an element of the vector into the same vector, which may reallocate while doing
        // so. After the block the private key is gone, and the comparison below relies on the
        // public keys alone.
        keys.push_back(keys.front());
    }
    EXPECT_TRUE(keys[0] == keys[1]);
}

TEST(CryptoP256, SharedKeysAcrossThreads) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey publicKey = key.publicKey();
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Copying inside the thread makes the copies and their destruction run concurrently
            // with use of the shared key in the other threads.
            const P256PrivateKey localKey = key;  // copies share the same EVP_PKEY
            const P256PublicKey localPublic = publicKey;
            for (int i = 0; i < 50; ++i) {
                const Data message = dataFromString("thread " + std::to_string(t) + " " + std::to_string(i));
                if (!publicKey.isValidSignature(localKey.signatureDER(message), message)) failed = true;
                if (!localPublic.isValidSignature(key.signatureDER(message), message)) failed = true;
                // No message built above equals "other", so a true result would mean that state
                // leaked between verifications.
                if (localPublic.isValidSignature(key.signatureDER(message), dataFromString("other"))) failed = true;
                if (!(P256PublicKey::fromDER(localPublic.derRepresentation()) == publicKey)) failed = true;
            }
        });
    }
    // The threads refer to key, publicKey and failed by reference, so they must all finish before
    // these locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace vorli::platform::crypto
