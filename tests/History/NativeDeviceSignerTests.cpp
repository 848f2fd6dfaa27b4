/*
 * Exercises how a device signs its API requests and how it publishes the key that verifies them.
 * The fixture builds one signer for "user-1" over a key store; the tests call sign() and check the
 * returned signature with the key parsed back out of the registration PEM, so signing and
 * registration are tested against each other. Bad paths and request ids have to end in an
 * invalidKey error. OpenSSL reads the same PEM directly as a second opinion, and the last test
 * covers the base64url conversion that the signature header depends on.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "History/Base64URL.h"
#include "History/NativeDeviceSigner.h"
#include "History/NativeHistoryCryptoError.h"
#include "Platform/Crypto/Crypto.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using platform::Data;
namespace crypto = platform::crypto;

// The signer sits in an optional so that it can be built in SetUp, after the base class has run
// its own, and not while the members are constructed.
class NativeDeviceSignerTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        signerStorage.emplace("user-1", "device-1", keys);
    }

    // Goes through the PEM text instead of asking the key store, so a signature that verifies also
    // proves that registration publishes the key that signs.
    crypto::P256PublicKey registeredKey() {
        return crypto::P256PublicKey::fromPEM(signer().registration("1.0")["public_key_pem"].get<std::string>());
    }
    const NativeDeviceSigner& signer() const { return *signerStorage; }

    NativeHistoryKeyStore keys;
    std::optional<NativeDeviceSigner> signerStorage;
};

// Passes only for the invalidKey kind. An exception of another type is not caught here and fails
// the test through GoogleTest.
void expectInvalidKey(const std::function<void()>& call, const std::string& label) {
    try {
        call();
        ADD_FAILURE() << label << ": accepted";
    } catch (const NativeHistoryCryptoError& error) {
        EXPECT_EQ(error.kind(), NativeHistoryCryptoError::Kind::invalidKey) << label;
    }
}

TEST_F(NativeDeviceSignerTest, RefusesPathsOutsideTheApiPrefix) {
    // "/api" lacks the closing slash, "/API/x" differs only in case, and "//api/x" and " /api/x"
    // contain the prefix but not at position zero.
    for (const std::string path : {"/api", "/API/x", "api/x", "", "//api/x", " /api/x"}) {
        expectInvalidKey([&] { signer().sign("GET", path, "", "request-0001", 1); }, "path '" + path + "'");
    }
    EXPECT_EQ(signer().sign("GET", "/api/", "", "request-0001", 1).size(), 5u);
}

TEST_F(NativeDeviceSignerTest, RequestIdMustBeEightToOneHundredSixtyAllowedCharacters) {
    // Holds both ends of each letter and digit range plus the four punctuation marks. At ten
    // characters it is also a valid id itself.
    const std::string allowed = "AZaz09_.:-";
    // Lengths 7 and 161 lie one outside the bounds. The Chinese id has 10 characters in 30 bytes,
    // in range by either count, so it is refused for its characters. The explicit length 14 keeps
    // the NUL and the "x" behind it; without it the string would end as the valid "request-0001".
    for (const std::string& id : {std::string(7, 'a'), std::string(161, 'a'), std::string("request 0001"),
                                 std::string("request/0001"), std::string("request-0001\n"),
                                 std::string("request-0001\r\n"), std::string("\nrequest-0001"),
                                 std::string("请求编号请求编号请求"), std::string("request-0001\0x", 14)}) {
        expectInvalidKey([&] { signer().sign("GET", "/api/x", "", id, 1); }, "request id '" + id + "'");
    }
    for (const std::string& id : {std::string(8, 'a'), std::string(160, 'Z'), allowed}) {
        EXPECT_EQ(signer().sign("GET", "/api/x", "", id, 1)["X-Request-Id"], id);
    }
}

TEST_F(NativeDeviceSignerTest, HeadersCarryTheCanonicalValues) {
    // The lower-case method, the escaped query and the negative timestamp would each show up in
    // the signed text if they were rewritten in an unexpected way.
    const auto headers = signer().sign("post", "/api/v1/history?page=2&x=%20", "{\"a\":1}", "req:0001.x_y-z", -42);
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers["X-Device-Id"], "device-1");
    EXPECT_EQ(headers["X-Request-Id"], "req:0001.x_y-z");
    EXPECT_EQ(headers["X-Request-Timestamp"], "-42");
    EXPECT_EQ(headers["X-Content-SHA256"], platform::hexString(crypto::sha256(std::string("{\"a\":1}"))));
    EXPECT_FALSE(headers.contains("method"));
    for (const auto& [name, value] : headers.items()) EXPECT_TRUE(value.is_string()) << name;

    const std::string signature = headers["X-Device-Signature"];
    EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
    const auto der = dataFromBase64URL(signature);
    ASSERT_TRUE(der.has_value());
    const std::string canonical = "POST\n/api/v1/history?page=2&x=%20\n-42\nreq:0001.x_y-z\n" +
                                  headers["X-Content-SHA256"].get<std::string>();
    EXPECT_TRUE(registeredKey().isValidSignature(*der, platform::dataFromString(canonical)));
    // One extra line feed has to break the signature, which pins down that the signed text ends
    // with the digest.
    EXPECT_FALSE(registeredKey().isValidSignature(*der, platform::dataFromString(canonical + "\n")));
}

TEST_F(NativeDeviceSignerTest, EmptyBodyDigestsZeroBytes) {
    EXPECT_EQ(signer().sign("GET", "/api/x", "", "request-0001", 0)["X-Content-SHA256"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(NativeDeviceSignerTest, MethodIsUpperCasedWithFullUnicodeMapping) {
    EXPECT_EQ(NativeDeviceSigner::canonicalText("post", "/api/x", 0, "request-0001", "d"),
              "POST\n/api/x\n0\nrequest-0001\nd");
    // The sharp s becomes two letters, so the text grows by one character. Upper-casing one
    // character at a time could not produce this.
    EXPECT_EQ(NativeDeviceSigner::canonicalText("straße", "/api/x", 12, "request-0001", "d"),
              "STRASSE\n/api/x\n12\nrequest-0001\nd");
}

TEST_F(NativeDeviceSignerTest, RepeatedSignaturesDifferAndBothVerify) {
    const auto first = signer().sign("GET", "/api/x", "body", "request-0001", 7);
    const auto second = signer().sign("GET", "/api/x", "body", "request-0001", 7);
    EXPECT_EQ(first["X-Content-SHA256"], second["X-Content-SHA256"]);
    // Equal input gives different signatures, so a signature can be checked only by verifying it,
    // not by comparing it with an expected value.
    EXPECT_NE(first["X-Device-Signature"], second["X-Device-Signature"]);
    const Data message = platform::dataFromString(NativeDeviceSigner::canonicalText(
        "GET", "/api/x", 7, "request-0001", first["X-Content-SHA256"].get<std::string>()));
    for (const auto& headers : {first, second}) {
        EXPECT_TRUE(registeredKey().isValidSignature(*dataFromBase64URL(headers["X-Device-Signature"].get<std::string>()),
                                                     message));
    }
}

TEST_F(NativeDeviceSignerTest, RegistrationPemParsesWithOpenSSLIntoTheSameKey) {
    const auto registration = signer().registration("2.3.1");
    ASSERT_EQ(registration.size(), 4u);
    EXPECT_EQ(registration["device_id"], "device-1");
    EXPECT_EQ(registration["platform"], "ios");
    EXPECT_EQ(registration["app_version"], "2.3.1");

    const std::string pem = registration["public_key_pem"];
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(pem.substr(start, end - start));
    }
    EXPECT_EQ(start, pem.size()) << "the text ends with a line feed";
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-----BEGIN PUBLIC KEY-----");
    // The 91 DER bytes checked below make 31 base64 groups, or 124 characters, which wrap into
    // lines of 64 and 60.
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[2].size(), 60u);
    EXPECT_EQ(lines[3], "-----END PUBLIC KEY-----");
    EXPECT_EQ(pem.find('\r'), std::string::npos);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                               EVP_PKEY_free);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(parsed.get(), "EC"));
    // With a null pointer i2d_PUBKEY allocates the buffer itself, so the bytes are copied into
    // spki before OPENSSL_free releases it.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(parsed.get(), &der);
    ASSERT_EQ(length, 91);
    const Data spki(der, der + length);
    OPENSSL_free(der);
    EXPECT_EQ(spki, keys.signingKey("user-1").publicKey().derRepresentation());
}

TEST_F(NativeDeviceSignerTest, SignerOfTheSameAccountRegistersTheSameKeyAndOthersDiffer) {
    // A separate key store object and another device id still give the same key, so the key
    // follows the account alone.
    NativeDeviceSigner again("user-1", "device-2", NativeHistoryKeyStore());
    NativeDeviceSigner other("user-2", "device-1", keys);
    EXPECT_EQ(again.registration("1")["public_key_pem"], signer().registration("1")["public_key_pem"]);
    EXPECT_NE(other.registration("1")["public_key_pem"], signer().registration("1")["public_key_pem"]);
}

TEST(Base64URL, ConvertsBothWays) {
    EXPECT_EQ(base64URLEncodedString(Data{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64URLEncodedString(Data{}), "");
    EXPECT_EQ(base64URLEncodedString(Data{0x00}), "AA");

    struct Case {
        std::string text;
        std::optional<Data> bytes;
    };
    // Decoding takes either alphabet, with or without padding. "A" and "AAAAA" leave one spare
    // character, whose 6 bits cannot fill a byte; "A=A" has its padding in the middle.
    const Case cases[] = {
        {"-_8", Data{0xFB, 0xFF}}, {"", Data{}},       {"A", std::nullopt},        {"AA", Data{0x00}},
        {"AA==", Data{0x00}},      {"+/8=", Data{0xFB, 0xFF}}, {"+/8", Data{0xFB, 0xFF}}, {"-_8=", Data{0xFB, 0xFF}},
        {"AA\nAA", std::nullopt},  {"AA AA", std::nullopt},  {"%2B8", std::nullopt},   {"A=A", std::nullopt},
        {"AAAAA", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dataFromBase64URL(c.text), c.bytes) << "'" << c.text << "'";

    Data all(256);
    for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(i);
    EXPECT_EQ(dataFromBase64URL(base64URLEncodedString(all)), all);
}

}  // namespace
}  // namespace vorli
