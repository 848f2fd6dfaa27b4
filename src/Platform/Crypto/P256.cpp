/*
 * Creates, imports, exports and uses P-256 keys for ECDSA over SHA-256, on top of OpenSSL's
 * EVP_PKEY. A private key comes from generation or from a raw scalar. Its public half is read out
 * as an uncompressed point and rebuilt as a separate public-only key; imported DER keys take the
 * same route, so one point has one encoding however it arrived. PEM import strips the text
 * wrapping and hands the bytes to the DER import. Copies share a reference-counted EVP_PKEY, and a
 * moved-from object holds none, which the methods that use the key check first.
 */
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/CryptoInternal.h"

namespace vorli::platform::crypto {

namespace {

using Kind = CryptoError::Kind;

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPointSize = 1 + 2 * kScalarSize;  // 04 ‖ x ‖ y
// OpenSSL's name of P-256, as EVP_PKEY_get_group_name reports it.
constexpr char kGroupName[] = SN_X9_62_prime256v1;

// Carries the free function in the type, so each alias below ties a handle to its own OpenSSL
// release call. SecretBN wipes the number before freeing it, PublicBN does not.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SecretBN = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PublicBN = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BNContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Another owner of the same immutable key: keys are never changed once built, so copies
// share it and may use it from several threads.
PKey share(EVP_PKEY* key) {
    // The returned owner will free one reference, so one is added first; otherwise the key would
    // be released while the other object still uses it.
    if (EVP_PKEY_up_ref(key) != 1) detail::throwLibraryError("EVP_PKEY_up_ref");
    return PKey(key);
}

[[noreturn]] void throwMovedFrom() {
    throw CryptoError(Kind::invalidKey, "the P-256 key was moved from");
}

// Builds a key of P-256 from OpenSSL parameters (selection: public key or key pair).
PKey keyFromParams(const OSSL_PARAM* params, int selection) {
    // The context fixes only the algorithm. The curve comes from the group name in `params`, so
    // callers have to put it there.
    PKeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) detail::throwLibraryError("EVP_PKEY_CTX_new_from_name");
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1) detail::throwLibraryError("EVP_PKEY_fromdata_init");
    EVP_PKEY* key = nullptr;
    // fromdata takes a non-const array; it does not change it.
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
        detail::throwLibraryError("EVP_PKEY_fromdata");
    }
    return PKey(key);
}

// The public point of a P-256 key, uncompressed, whatever form the key was encoded in.
Data uncompressedPoint(const EVP_PKEY* key) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // Coordinates do not depend on the key's point format, whereas the encoded public key could
    // come back compressed.
    const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // Owned before the result is checked: if x was allocated and reading y failed, the throw below
    // still frees x.
    PublicBN ownedX(x);
    PublicBN ownedY(y);
    if (!ok) detail::throwLibraryError("reading the P-256 public point");
    Data point(kPointSize);
    point[0] = POINT_CONVERSION_UNCOMPRESSED;
    // BN_bn2binpad fills with zeros on the left, so x takes bytes 1 to 32 and y bytes 33 to 64
    // even when a coordinate starts with zero bytes.
    if (BN_bn2binpad(x, point.data() + 1, kScalarSize) != static_cast<int>(kScalarSize) ||
        BN_bn2binpad(y, point.data() + 1 + kScalarSize, kScalarSize) != static_cast<int>(kScalarSize)) {
        detail::throwLibraryError("encoding the P-256 public point");
    }
    return point;
}

// A public-only key of the uncompressed point: its encodings are always uncompressed.
PKey publicKeyFromPoint(const Data& point) {
    char groupName[sizeof kGroupName];
    std::memcpy(groupName, kGroupName, sizeof kGroupName);
    Data pointCopy = point;  // construct_octet_string takes a non-const pointer
    // These parameters only point at `groupName` and `pointCopy`, so both must live until
    // keyFromParams returns. The length 0 lets OpenSSL measure the name up to its terminator.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pointCopy.data(), pointCopy.size()),
        OSSL_PARAM_construct_end(),
    };
    return keyFromParams(params, EVP_PKEY_PUBLIC_KEY);
}

// Encodes in two passes: a null output asks for the length, then the second call writes. That call
// advances the pointer it is given, hence the separate `out`.
Data subjectPublicKeyInfo(const EVP_PKEY* key) {
    const int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) detail::throwLibraryError("i2d_PUBKEY");
    Data der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key, &out) != length) detail::throwLibraryError("i2d_PUBKEY");
    return der;
}

// Compares characters directly, so neither the locale nor a negative char matters as it would with
// std::isspace.
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// MARK: - Private key

struct P256PrivateKey::Impl {
    PKey key;
};

struct P256PublicKey::Impl {
    PKey key;  // public only, uncompressed
    // Computed once when the key is built; export and equality read it without calling OpenSSL. It
    // must be replaced together with `key`.
    Data der;  // its SubjectPublicKeyInfo
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Copying a moved-from key gives another empty one instead of an error.
P256PrivateKey::P256PrivateKey(const P256PrivateKey& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(Impl{share(other.impl_->key.get())}) : nullptr) {}

P256PrivateKey& P256PrivateKey::operator=(const P256PrivateKey& other) {
    if (this != &other) {
        // The new Impl is complete before impl_ is assigned, so this object keeps its old key if
        // share throws.
        impl_ = other.impl_ ? std::make_unique<Impl>(Impl{share(other.impl_->key.get())}) : nullptr;
    }
    return *this;
}

// Defaulted here, where Impl is complete: the header only declares it, and unique_ptr cannot
// delete an incomplete type.
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

P256PrivateKey P256PrivateKey::generate() {
    PKeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) detail::throwLibraryError("EVP_PKEY_CTX_new_from_name");
    if (EVP_PKEY_keygen_init(ctx.get()) != 1) detail::throwLibraryError("EVP_PKEY_keygen_init");
    // The group can be set only after keygen_init has chosen the operation, and has to be set
    // before the key is generated.
    if (EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) != 1) {
        detail::throwLibraryError("EVP_PKEY_CTX_set_group_name");
    }
    EVP_PKEY* key = nullptr;
    // The scalar comes from OpenSSL's own generator, so a source set with installRandomSource has
    // no effect here.
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) detail::throwLibraryError("P-256 key generation");
    return P256PrivateKey(std::make_unique<Impl>(Impl{PKey(key)}));
}

P256PrivateKey P256PrivateKey::fromRawRepresentation(const Data& raw) {
    // Leading zeros must be present: a small scalar sent as 31 bytes is refused even though its
    // number would be in range.
    if (raw.size() != kScalarSize) {
        throw CryptoError(Kind::incorrectKeySize,
                          "a P-256 private key has 32 bytes, got " + std::to_string(raw.size()));
    }
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) detail::throwLibraryError("EC_GROUP_new_by_curve_name");
    BNContext bnContext(BN_CTX_secure_new());
    if (!bnContext) detail::throwLibraryError("BN_CTX_secure_new");
    SecretBN scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(raw.data(), static_cast<int>(raw.size()), scalar.get()) == nullptr) {
        detail::throwLibraryError("BN_bin2bn");
    }
    // Marks the scalar as secret before the point multiplication, so OpenSSL picks constant-time
    // code where it distinguishes the two.
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    // With n the group order, 0 and n would both give the point at infinity, which has no
    // coordinates, and n + 1 would be a second spelling of 1.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        detail::throwError(Kind::invalidKey, "the P-256 private scalar is not in [1, n-1]");
    }

    // OpenSSL 3.0 does not derive the public point of a private key given as data.
    Point publicPoint(EC_POINT_new(group.get()));
    if (!publicPoint) detail::throwLibraryError("EC_POINT_new");
    // The scalar stands in the generator's place and the optional second point and factor are
    // null, so this computes scalar × G.
    if (EC_POINT_mul(group.get(), publicPoint.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1) {
        detail::throwLibraryError("EC_POINT_mul");
    }
    std::array<unsigned char, kPointSize> point{};
    // The call returns the number of bytes written, 0 on failure, so one comparison with 65 covers
    // an error and an unexpected form.
    if (EC_POINT_point2oct(group.get(), publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), bnContext.get()) != point.size()) {
        detail::throwLibraryError("EC_POINT_point2oct");
    }

    // The builder refers to the pushed values until OSSL_PARAM_BLD_to_param copies them, so
    // `scalar` and `point` must stay alive until then.
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder) detail::throwLibraryError("OSSL_PARAM_BLD_new");
    // A secure BIGNUM makes the builder keep the scalar in secure memory as well.
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        detail::throwLibraryError("OSSL_PARAM_BLD_push");
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) detail::throwLibraryError("OSSL_PARAM_BLD_to_param");
    return P256PrivateKey(std::make_unique<Impl>(Impl{keyFromParams(params.get(), EVP_PKEY_KEYPAIR)}));
}

Data P256PrivateKey::rawRepresentation() const {
    if (!impl_) throwMovedFrom();
    BIGNUM* scalar = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1;
    // Owned before the check, so that each way out wipes and frees the number.
    SecretBN owned(scalar);
    if (!ok) detail::throwLibraryError("reading the P-256 private scalar");
    Data raw(kScalarSize);
    // Padded on the left to 32 bytes: scalar 1 gives 31 zero bytes and 01, which
    // fromRawRepresentation accepts again.
    if (BN_bn2binpad(scalar, raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) {
        detail::throwLibraryError("encoding the P-256 private scalar");
    }
    return raw;
}

P256PublicKey P256PrivateKey::publicKey() const {
    if (!impl_) throwMovedFrom();
    // Going through the point leaves the private scalar behind; sharing this EVP_PKEY instead
    // would put the secret inside the public key object.
    PKey key = publicKeyFromPoint(uncompressedPoint(impl_->key.get()));
    Data der = subjectPublicKeyInfo(key.get());
    return P256PublicKey(std::make_unique<P256PublicKey::Impl>(P256PublicKey::Impl{std::move(key), std::move(der)}));
}

Data P256PrivateKey::signatureDER(const Data& message) const {
    if (!impl_) throwMovedFrom();
    // Each call has its own context, so copies that share one key keep their signing state apart.
    MDContext ctx(EVP_MD_CTX_new());
    if (!ctx) detail::throwLibraryError("EVP_MD_CTX_new");
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) != 1) {
        detail::throwLibraryError("EVP_DigestSignInit_ex");
    }
    // This is an upper bound, since DER integers vary in length: two of at most 33 bytes with 2
    // header bytes each, plus 2 for the sequence, make 72. `size` goes in as the capacity and
    // comes out as the real length, to which the buffer is cut.
    const int maximumSize = EVP_PKEY_get_size(impl_->key.get());
    if (maximumSize <= 0) detail::throwLibraryError("EVP_PKEY_get_size");
    Data signature(static_cast<std::size_t>(maximumSize));
    std::size_t size = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
        detail::throwLibraryError("ECDSA signing");
    }
    signature.resize(size);
    return signature;
}

// MARK: - Public key

P256PublicKey::P256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

P256PublicKey::P256PublicKey(const P256PublicKey& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(Impl{share(other.impl_->key.get()), other.impl_->der}) : nullptr) {}

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
    if (this != &other) {
        impl_ = other.impl_ ? std::make_unique<Impl>(Impl{share(other.impl_->key.get()), other.impl_->der}) : nullptr;
    }
    return *this;
}

P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;

P256PublicKey P256PublicKey::fromDER(const Data& spki) {
    if (spki.empty()) detail::throwError(Kind::invalidFormat, "an empty SubjectPublicKeyInfo");
    // d2i_PUBKEY moves `cursor` past what it parsed. The comparison with the end then refuses 92
    // bytes whose key takes 91; without it, inputs differing only in their tail would load as one
    // key.
    const unsigned char* cursor = spki.data();
    PKey parsed(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    if (!parsed) detail::throwError(Kind::invalidFormat, "not a SubjectPublicKeyInfo in DER");
    if (cursor != spki.data() + spki.size()) {
        detail::throwError(Kind::invalidFormat, "bytes after the SubjectPublicKeyInfo");
    }
    char groupName[64] = {};
    std::size_t groupNameLength = 0;
    // The type is tested first, so an RSA key stops here without being asked for a group. A P-384
    // key parses well and is turned away by the name.
    if (!EVP_PKEY_is_a(parsed.get(), "EC") ||
        EVP_PKEY_get_group_name(parsed.get(), groupName, sizeof groupName, &groupNameLength) != 1 ||
        std::strcmp(groupName, kGroupName) != 0) {
        detail::throwError(Kind::invalidKey, "not a P-256 public key");
    }
    // Rebuilt from its point, so that a compressed encoding comes back uncompressed.
    PKey key = publicKeyFromPoint(uncompressedPoint(parsed.get()));
    // Encoded afresh instead of kept from the input, because operator== compares these bytes: a
    // compressed and an uncompressed import of one key must match.
    Data der = subjectPublicKeyInfo(key.get());
    return P256PublicKey(std::make_unique<Impl>(Impl{std::move(key), std::move(der)}));
}

P256PublicKey P256PublicKey::fromPEM(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    static constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    // Text before the first begin boundary is skipped, but only whitespace may follow the end
    // boundary, so a text with two keys is refused.
    const std::size_t begin = pem.find(kBegin);
    if (begin == std::string_view::npos) detail::throwError(Kind::invalidFormat, "no PEM PUBLIC KEY boundary");
    const std::size_t bodyStart = begin + kBegin.size();
    const std::size_t end = pem.find(kEnd, bodyStart);
    if (end == std::string_view::npos) detail::throwError(Kind::invalidFormat, "no PEM PUBLIC KEY end boundary");
    if (!std::all_of(pem.begin() + static_cast<std::ptrdiff_t>(end + kEnd.size()), pem.end(), isWhitespace)) {
        detail::throwError(Kind::invalidFormat, "text after the PEM end boundary");
    }
    // base64Decoded accepts no whitespace, so it is removed here; lines of other lengths and CRLF
    // endings therefore load too.
    std::string body;
    for (char c : pem.substr(bodyStart, end - bodyStart)) {
        if (!isWhitespace(c)) body.push_back(c);
    }
    // An empty body decodes to zero bytes, not to a missing value, and is then refused by fromDER.
    std::optional<Data> der = base64Decoded(body);
    if (!der) detail::throwError(Kind::invalidFormat, "the PEM body is not base64");
    return fromDER(*der);
}

Data P256PublicKey::derRepresentation() const {
    if (!impl_) throwMovedFrom();
    return impl_->der;
}

std::string P256PublicKey::pemRepresentation() const {
    if (!impl_) throwMovedFrom();
    // The encoder ends its last line with a line feed, so the end boundary needs none before it.
    // 91 bytes give 124 characters: a line of 64 and one of 60.
    return "-----BEGIN PUBLIC KEY-----\n" + base64Encoded(impl_->der, 64) + "-----END PUBLIC KEY-----\n";
}

bool P256PublicKey::isValidSignature(const Data& signatureDER, const Data& message) const {
    // This method reports false where the others throw, so a moved-from key looks like a signature
    // that does not match.
    if (!impl_) return false;
    MDContext ctx(EVP_MD_CTX_new());
    // Only 1 means a match; OpenSSL can also return negative codes, which a plain truth test would
    // take for success.
    const bool valid =
        ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signatureDER.data(), signatureDER.size(), message.data(), message.size()) == 1;
    // A rejected signature leaves its reasons on the queue; they are of no use above.
    if (!valid) ERR_clear_error();
    return valid;
}

bool P256PublicKey::operator==(const P256PublicKey& other) const {
    // Two moved-from keys are equal and one never equals a live key; past this line both pointers
    // can be dereferenced.
    if (!impl_ || !other.impl_) return !impl_ && !other.impl_;
    return impl_->der == other.impl_->der;
}

}  // namespace vorli::platform::crypto
