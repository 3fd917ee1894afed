/*
 * Turns hexadecimal key texts into OpenSSL keys in order to sign, verify and derive public points.
 * Signing and derivation start from ParsePrivateKey, verification from ParsePublicKey; both
 * parsers let CurveForBits choose the curve from the text length. MakePKey then builds the
 * EVP_PKEY that signing and verifying need, while derivation multiplies directly on the parsed
 * group. No state is kept between calls, and a failed step surfaces as an empty text or false.
 */
#include "foundation/ECCSignature.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "foundation/KEncoding.h"
#include "foundation/KOpenSSLHandles.h"

namespace {

const char* CurveForBits(long bits) {
    if (bits == 192) return SN_X9_62_prime192v1;
    if (bits == 256) return SN_X9_62_prime256v1;
    return SN_secp128r1;
}

// Must run before the OpenSSL parsers: BN_hex2bn accepts a leading minus and stops quietly at the
// first character that is not a digit, so "12zz" would otherwise be read as 0x12. Null and empty
// texts fail too.
bool IsHexText(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (const char* p = text; *p; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A private key parsed onto its curve.
struct PrivateKey {
    const char* curve = nullptr;
    kd_ossl::EcGroup group;
    kd_ossl::BigNum scalar;
};

// The scalar must lie in [1, order - 1]: a longer text of a shorter curve is
// refused here rather than reduced silently.
bool ParsePrivateKey(const char* text, PrivateKey& key) {
    if (!IsHexText(text)) return false;
    // Leading zeros count, since the length picks the curve: 64 digits give 256 bits and
    // prime256v1, 48 give 192 and prime192v1. 63 digits give 252, which falls through to
    // secp128r1.
    key.curve = CurveForBits(4L * static_cast<long>(strlen(text)));
    key.group.reset(EC_GROUP_new_by_curve_name(OBJ_sn2nid(key.curve)));
    BIGNUM* bn = nullptr;
    if (!key.group || !BN_hex2bn(&bn, text)) return false;
    // BN_hex2bn allocated the number because bn was null; from here key owns it.
    key.scalar.reset(bn);
    const BIGNUM* order = EC_GROUP_get0_order(key.group.get());
    return !BN_is_zero(key.scalar.get()) && BN_cmp(key.scalar.get(), order) < 0;
}

// The scalar and the point are each optional: ECCSign passes just the scalar, ParsePublicKey just
// the point. selection has to match what was pushed.
kd_ossl::PKey MakePKey(const char* curve, int selection, const BIGNUM* scalar, const unsigned char* point,
                       size_t pointLength) {
    kd_ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0)) return nullptr;
    if (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) return nullptr;
    if (point && !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLength))
        return nullptr;
    // The builder refers to the pushed values until this call copies them, so curve, scalar and
    // point must stay alive up to here.
    kd_ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    kd_ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1)
        return nullptr;
    return kd_ossl::PKey(pkey);
}

kd_ossl::PKey ParsePublicKey(const char* text) {
    const size_t digits = text ? strlen(text) : 0;
    if (!IsHexText(text) || digits % 2 != 0) return nullptr;
    // Eight bits are the prefix byte. Compressed, 66 digits give 4 * 66 - 8 = 256; uncompressed,
    // 130 digits give (520 - 8) / 2 = 256, because x and y share the length.
    const long bits =
        strncmp(text, "04", 2) == 0 ? (4L * static_cast<long>(digits) - 8) / 2 : 4L * static_cast<long>(digits) - 8;
    const char* curve = CurveForBits(bits);
    kd_ossl::EcGroup group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve)));
    kd_ossl::BnCtx bnCtx(BN_CTX_new());
    if (!group || !bnCtx) return nullptr;
    // Yields null when the encoding does not fit the curve's field size or the point is not on the
    // curve, so a wrongly guessed curve ends here.
    kd_ossl::EcPoint point(EC_POINT_hex2point(group.get(), text, nullptr, bnCtx.get()));
    if (!point) return nullptr;
    // The input's own byte count is enough room, as the compressed form is no longer than the form
    // it came from: 65 bytes shrink to 33, and 33 stay 33.
    std::vector<unsigned char> octets(digits / 2);
    const size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, octets.data(),
                                        octets.size(), bnCtx.get());
    if (n == 0) return nullptr;
    return MakePKey(curve, EVP_PKEY_PUBLIC_KEY, nullptr, octets.data(), n);
}

}  // namespace

CStr ECCSign(const void* data, size_t length, const char* privateKey) {
    PrivateKey key;
    // A null data pointer is accepted together with length 0 and refused with any other length.
    if ((data == nullptr && length != 0) || !ParsePrivateKey(privateKey, key)) return CStr();
    kd_ossl::PKey pkey = MakePKey(key.curve, EVP_PKEY_KEYPAIR, key.scalar.get(), nullptr, 0);
    kd_ossl::PKeyCtx ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
    const auto* tbs = static_cast<const unsigned char*>(data);
    size_t sigLength = 0;
    // With a null output buffer EVP_PKEY_sign reports just the largest size the signature may
    // need.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &sigLength, tbs, length) != 1)
        return CStr();
    std::vector<unsigned char> sig(sigLength);
    // Sets sigLength to the real size. DER signatures vary in length, so the encoding below must
    // use sigLength and not sig.size().
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLength, tbs, length) != 1) return CStr();
    return Base64EncodeStr(sig.data(), sigLength);
}

bool ECCVerify(const void* data, size_t length, const char* signature, const char* publicKey) {
    if (data == nullptr && length != 0) return false;
    if (signature == nullptr) return false;
    const CStr der = Base64DecodeStr(signature);
    kd_ossl::PKey pkey = ParsePublicKey(publicKey);
    kd_ossl::PKeyCtx ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
    // EVP_PKEY_verify answers 1 for a match, 0 for a mismatch and a negative value for an error
    // such as malformed DER. Comparing with 1 turns the last two into false; treating the result
    // as a boolean would accept errors. The DER bytes may contain zeros, hence GetLength.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.GetString()), der.GetLength(),
                           static_cast<const unsigned char*>(data), length) == 1;
}

// Multiplies the curve's generator by the scalar; the two null arguments leave out a second point.
// The compressed result leads ParsePublicKey back to the same curve: a 64-digit private key gives
// 66 digits, again 256 bits.
CStr ECCPrivateToPublic(const char* privateKey) {
    PrivateKey key;
    if (!ParsePrivateKey(privateKey, key)) return CStr();
    kd_ossl::BnCtx bnCtx(BN_CTX_new());
    kd_ossl::EcPoint point(EC_POINT_new(key.group.get()));
    if (!bnCtx || !point ||
        EC_POINT_mul(key.group.get(), point.get(), key.scalar.get(), nullptr, nullptr, bnCtx.get()) != 1)
        return CStr();
    kd_ossl::Text hex(EC_POINT_point2hex(key.group.get(), point.get(), POINT_CONVERSION_COMPRESSED, bnCtx.get()));
    return hex ? CStr(hex.get()) : CStr();
}
