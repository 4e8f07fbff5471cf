/*
 * Builds, parses and encodes the keys and certificates of a small local CA on top of OpenSSL. Both
 * certificate builders call fillCommon for the subject and public key, then add the issuer and
 * extensions, and finish in signAndEncode, because the signature covers what was set before it.
 * Keys and certificates are handled as OpenSSL objects and encoded as DER strings; pemEncode and
 * pemFirstBlock convert DER to and from text. Failures come back as Result or Error values, often
 * with a reason from OpenSSL's error queue.
 */
#include "certs/authority.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <ctime>

#include "base/text.h"

namespace lq::certs {

namespace ossl {

// Call this right after the failing OpenSSL call. It takes the oldest entry of the thread's error
// queue and then empties the queue, so that a later failure is not reported with this one's
// reason. With an empty queue the result is `what` alone.
std::string errorText(std::string_view what) {
    std::string out(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        out += ": ";
        // Keep the reason part of "error:0A000086:SSL routines::reason".
        std::string_view text(buf.data());
        auto pos = text.rfind(':');
        out += pos == std::string_view::npos ? text : text.substr(pos + 1);
    }
    ERR_clear_error();
    return out;
}

}  // namespace ossl

namespace {

// A failed OpenSSL call, with the reason from its error queue.
template <class T>
Result<T> opensslFailure(std::string_view what) {
    return Result<T>::failure(ossl::errorText(what));
}

// The 16 random bytes are read as an unsigned number, so the serial is not negative. If the top
// bit is set, DER adds a leading zero byte, and the 17 bytes stay within the 20 that RFC 5280
// allows.
Result<ossl::Integer> randomSerial() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return opensslFailure<ossl::Integer>("draw serial number");
    ossl::BigNum bn(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    if (!bn) return opensslFailure<ossl::Integer>("draw serial number");
    ossl::Integer serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial) return opensslFailure<ossl::Integer>("draw serial number");
    return Result<ossl::Integer>::success(std::move(serial));
}

// Writes into `name` in place. The two -1 arguments mean that the value ends at its NUL and that
// the entry goes after the existing ones; the 0 starts a new name component.
bool setName(X509_NAME* name, const std::string& commonName) {
    auto add = [name](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
    };
    return add("O", kOrganization) && add("CN", commonName);
}

bool setValidity(X509* x, const Validity& v) {
    // A sys_seconds counts seconds from the Unix epoch, as time_t does here. The set1 calls below
    // copy, so both temporaries are freed on return.
    ossl::Time from(ASN1_TIME_set(nullptr, static_cast<time_t>(v.notBefore.time_since_epoch().count())));
    ossl::Time until(ASN1_TIME_set(nullptr, static_cast<time_t>(v.notAfter.time_since_epoch().count())));
    return from && until && X509_set1_notBefore(x, from.get()) == 1 && X509_set1_notAfter(x, until.get()) == 1;
}

// Bits are numbered from the most significant one of the first byte: 0, 5 and 6 make 0x86.
// X509V3_ADD_DEFAULT makes the call fail if the certificate already has this extension.
bool addKeyUsage(X509* x, std::initializer_list<int> bits) {
    ossl::BitString usage(ASN1_BIT_STRING_new());
    if (!usage) return false;
    for (int bit : bits)
        if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return false;
    return X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

// Fields both certificates share: version 3, a fresh serial, subject,
// validity and public key.
Error fillCommon(X509* x, EVP_PKEY* key, const std::string& commonName, const Validity& v, const char* what) {
    // The issuer is left to the caller, as the CA names itself and a server certificate names its
    // CA.
    auto serial = randomSerial();
    if (serial.error) return serial.error;
    if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_serialNumber(x, serial.value.get()) != 1 ||
        !setName(X509_get_subject_name(x), commonName) || !setValidity(x, v) || X509_set_pubkey(x, key) != 1)
        return Error(ossl::errorText(what));
    return Error();
}

// `key` is the issuer's private key, not necessarily the one certified in `x`. X509_sign returns
// the signature's length, hence the test against zero. Changing `x` afterwards would invalidate
// the signature.
Result<std::string> signAndEncode(X509* x, EVP_PKEY* key, const char* what) {
    if (X509_sign(x, key, EVP_sha256()) <= 0) return opensslFailure<std::string>(std::string("sign ") + what);
    return encodeCertificate(x);
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard base64; white space between characters is skipped.
bool base64Decode(std::string_view text, std::string& out) {
    // White space goes first, so that line breaks neither disturb the length test nor split a
    // quad.
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // Padding only in the last quad, only at its end.
                if (i + 4 != clean.size() || k < 2) return false;
                v[k] = 0;
                ++pad;
            } else {
                if (pad > 0) return false;
                v[k] = base64Value(c);
                if (v[k] < 0) return false;
            }
        }
        // "aGk=" gives 26, 6, 36 and a zero for the padding, so the triple is 0x686900. One '='
        // lets two bytes out, 0x68 and 0x69; two would let out just the first.
        unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>((triple >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((triple >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(triple & 0xff);
    }
    return true;
}

// One permitted subtree: an address and its mask, 4 + 4 or 16 + 16 bytes.
bool permitRange(STACK_OF(GENERAL_SUBTREE) * subtrees, const std::vector<std::uint8_t>& addressAndMask) {
    ossl::OctetString octets(ASN1_OCTET_STRING_new());
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    if (!octets || subtree == nullptr ||
        ASN1_OCTET_STRING_set(octets.get(), addressAndMask.data(), static_cast<int>(addressAndMask.size())) != 1) {
        GENERAL_SUBTREE_free(subtree);
        return false;
    }
    // The subtree takes over the octets here, so freeing it now frees them too. Once pushed, it
    // belongs to the stack.
    GENERAL_NAME_set0_value(subtree->base, GEN_IPADD, octets.release());
    if (sk_GENERAL_SUBTREE_push(subtrees, subtree) <= 0) {
        GENERAL_SUBTREE_free(subtree);
        return false;
    }
    return true;
}

// IPv4 ranges a LAN uses; their address and mask bytes.
const std::vector<std::vector<std::uint8_t>>& privateIPv4Ranges() {
    static const std::vector<std::vector<std::uint8_t>> ranges{
        {10, 0, 0, 0, 255, 0, 0, 0},
        {172, 16, 0, 0, 255, 240, 0, 0},
        {192, 168, 0, 0, 255, 255, 0, 0},
        {169, 254, 0, 0, 255, 255, 0, 0},
    };
    return ranges;
}

// `address` has four bytes; `range` has four of base address, then four of mask. For 172.16/12 the
// second byte decides: 20 & 240 is 16, a match, while 32 & 240 is 32, which is outside.
bool inRange(const std::vector<std::uint8_t>& address, const std::vector<std::uint8_t>& range) {
    for (std::size_t i = 0; i < 4; ++i)
        if ((address[i] & range[4 + i]) != range[i]) return false;
    return true;
}

// Collects the permitted ranges and attaches them as one extension. A `lanIP` that is empty or
// does not parse adds no range and is not an error.
bool addNameConstraints(X509* x, std::string_view lanIP) {
    std::vector<std::vector<std::uint8_t>> permitted = privateIPv4Ranges();
    // fc00::/7 (unique local) and fe80::/10 (link local).
    std::vector<std::uint8_t> uniqueLocal(32, 0), linkLocal(32, 0);
    // Bytes 0 to 15 hold the address and 16 to 31 the mask: seven one bits are 0xfe, ten are 0xff
    // 0xc0.
    uniqueLocal[0] = 0xfc;
    uniqueLocal[16] = 0xfe;
    linkLocal[0] = 0xfe;
    linkLocal[1] = 0x80;
    linkLocal[16] = 0xff;
    linkLocal[17] = 0xc0;
    permitted.push_back(uniqueLocal);
    permitted.push_back(linkLocal);
    if (auto lan = parseIPv4(lanIP); lan.ok()) {
        bool inside = false;
        for (const auto& r : privateIPv4Ranges()) inside = inside || inRange(lan.value, r);
        // An outside address is permitted alone, by a mask of four 255 bytes. Without this entry
        // the constraints would rule out a server certificate for it.
        if (!inside) {
            auto exact = lan.value;
            exact.insert(exact.end(), {255, 255, 255, 255});
            permitted.push_back(exact);
        }
    }
    std::unique_ptr<NAME_CONSTRAINTS, ossl::Deleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>> nc(
        NAME_CONSTRAINTS_new());
    if (!nc) return false;
    // The list belongs to `nc`, which frees it with the ranges already pushed if a later step
    // fails.
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    if (nc->permittedSubtrees == nullptr) return false;
    for (const auto& range : permitted)
        if (!permitRange(nc->permittedSubtrees, range)) return false;
    // Critical, as the constraints must be for every verifier to honour them.
    return X509_add1_ext_i2d(x, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// Tests presence alone: the lookup returns the extension's index, or -1 when there is none. The
// ranges inside are not read.
bool hasNameConstraints(X509* ca) { return X509_get_ext_by_NID(ca, NID_name_constraints, -1) >= 0; }

TimePoint addCalendarYears(TimePoint t, int years) {
    using namespace std::chrono;
    // The time of day is split off so that the date can move by itself; floor, unlike a truncating
    // cast, also holds before 1970.
    auto day = floor<days>(t);
    auto timeOfDay = t - day;
    year_month_day date{day};
    // Counting from the first of the month lets an absent 29 February roll
    // over into March.
    sys_days moved = sys_days{(date.year() + std::chrono::years{years}) / date.month() / 1} +
                     days{static_cast<unsigned>(date.day()) - 1};
    // For 29 February 2024 plus one year, 1 February 2025 plus 28 days is 1 March 2025.
    return moved + timeOfDay;
}

Result<ossl::PKey> generateRSAKey() {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ossl::BigNum exponent(BN_new());
    // The order of this chain matters: keygen_init has to come before the settings, which apply to
    // an initialised key generation.
    if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
        return opensslFailure<ossl::PKey>("generate RSA key");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return opensslFailure<ossl::PKey>("generate RSA key");
    return Result<ossl::PKey>::success(ossl::PKey(raw));
}

Result<std::string> createCACertificate(EVP_PKEY* key, const Validity& validity, std::string_view lanIP) {
    ossl::Cert x(X509_new());
    if (!x) return opensslFailure<std::string>("create CA certificate");
    if (auto err = fillCommon(x.get(), key, kCACommonName, validity, "create CA certificate"))
        return Result<std::string>::failure(err);
    // fillCommon has set the subject by now; using it as the issuer too makes the certificate
    // self-issued.
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1)
        return opensslFailure<std::string>("create CA certificate");

    ossl::Constraints constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) return opensslFailure<std::string>("create CA certificate");
    constraints->ca = 0xff;  // DER TRUE; no path length
    // Subject key identifier: SHA-1 of the public key's bit string.
    const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(x.get());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    ossl::OctetString keyId(ASN1_OCTET_STRING_new());
    if (publicKey == nullptr || !keyId ||
        EVP_Digest(publicKey->data, static_cast<size_t>(publicKey->length), digest, &digestLen, EVP_sha1(), nullptr) !=
            1 ||
        ASN1_OCTET_STRING_set(keyId.get(), digest, static_cast<int>(digestLen)) != 1)
        return opensslFailure<std::string>("create CA subject key identifier");

    // The 1 marks an extension as critical, so a verifier that does not understand it must reject
    // the certificate. The key identifier merely helps to find the CA and gets a 0.
    if (!addKeyUsage(x.get(), {0 /*digitalSignature*/, 5 /*keyCertSign*/, 6 /*cRLSign*/}) ||
        X509_add1_ext_i2d(x.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, keyId.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        !addNameConstraints(x.get(), lanIP))
        return opensslFailure<std::string>("add CA certificate extensions");
    return signAndEncode(x.get(), key, "CA certificate");
}

// `ip` goes in twice: as text in the common name and as four bytes in the subject alternative
// name, where TLS clients look for an address. It is parsed first, so a bad one fails before
// anything is built.
Result<std::string> createServerCertificate(const std::string& ip, EVP_PKEY* serverKey, X509* ca, EVP_PKEY* caKey,
                                            const Validity& validity) {
    auto address = parseIPv4(ip);
    if (address.error) return Result<std::string>::failure(address.error);
    ossl::Cert x(X509_new());
    if (!x) return opensslFailure<std::string>("create server certificate");
    if (auto err = fillCommon(x.get(), serverKey, ip, validity, "create server certificate"))
        return Result<std::string>::failure(err);
    // Verifiers match issuer to CA by name, so the name is copied from `ca` itself, whatever it
    // says.
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(ca)) != 1)
        return opensslFailure<std::string>("create server certificate");

    ossl::KeyUsageList purposes(sk_ASN1_OBJECT_new_null());
    ossl::Names names(sk_GENERAL_NAME_new_null());
    // OBJ_nid2obj returns an entry of OpenSSL's built-in table, so a failed push leaks nothing.
    if (!purposes || !names || sk_ASN1_OBJECT_push(purposes.get(), OBJ_nid2obj(NID_server_auth)) <= 0)
        return opensslFailure<std::string>("create server certificate");
    {
        ossl::GeneralName entry(GENERAL_NAME_new());
        ossl::OctetString octets(ASN1_OCTET_STRING_new());
        if (!entry || !octets ||
            ASN1_OCTET_STRING_set(octets.get(), address.value.data(), static_cast<int>(address.value.size())) != 1)
            return opensslFailure<std::string>("create server certificate");
        // From here `entry` owns the octets. It is released after the push has succeeded, since
        // releasing it earlier would leak it on failure.
        GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, octets.release());
        if (sk_GENERAL_NAME_push(names.get(), entry.get()) <= 0)
            return opensslFailure<std::string>("create server certificate");
        static_cast<void>(entry.release());  // the list owns it now
    }
    if (!addKeyUsage(x.get(), {0 /*digitalSignature*/, 2 /*keyEncipherment*/}) ||
        X509_add1_ext_i2d(x.get(), NID_ext_key_usage, purposes.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return opensslFailure<std::string>("add server certificate extensions");
    // A CA without a subject key identifier is accepted; the link by key is then left out and the
    // issuer name alone points to the CA.
    if (const ASN1_OCTET_STRING* caKeyId = X509_get0_subject_key_id(ca); caKeyId != nullptr) {
        ossl::AuthorityKeyId aki(AUTHORITY_KEYID_new());
        if (!aki || (aki->keyid = ASN1_OCTET_STRING_dup(caKeyId)) == nullptr ||
            X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_DEFAULT) != 1)
            return opensslFailure<std::string>("add server certificate extensions");
    }

    // Signing with a foreign key would succeed but yield a certificate that does not verify
    // against `ca`. The queue is cleared by hand because this fixed message does not pass through
    // errorText.
    if (X509_check_private_key(ca, caKey) != 1) {
        ERR_clear_error();
        return Result<std::string>::failure(
            "sign server certificate: CA private key does not match the CA certificate");
    }
    return signAndEncode(x.get(), caKey, "server certificate");
}

Result<ossl::Cert> parseCertificate(std::string_view der) {
    // d2i_X509 moves `p` past what it has read, so the end is worked out from `der` again below.
    // One extra byte after the certificate is enough for a refusal.
    const unsigned char* p = ossl::bytes(der);
    ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return opensslFailure<ossl::Cert>("parse certificate");
    if (p != ossl::bytes(der) + der.size()) return Result<ossl::Cert>::failure("parse certificate: trailing data");
    return Result<ossl::Cert>::success(std::move(cert));
}

Result<ossl::PKey> parseRSAPrivateKey(std::string_view der) {
    // OpenSSL's decoders also unwrap PKCS #8, which starts like PKCS #1
    // (SEQUENCE, INTEGER version) but has an algorithm SEQUENCE where PKCS #1
    // has the modulus. Only the PKCS #1 form is accepted.
    {
        const unsigned char* p = ossl::bytes(der);
        const unsigned char* const end = p + der.size();
        long len = 0;
        int tag = 0, cls = 0;
        // ASN1_get_object reads one tag and length, moves `p` to the contents and sets bit 0x80 in
        // its result on error.
        bool pkcs1 = (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) == 0 && tag == V_ASN1_SEQUENCE;
        // Adding len steps over a field's contents to the next header, so the second pass sees the
        // modulus, or in PKCS #8 the algorithm's sequence, which ends the loop with pkcs1 false.
        for (int field = 0; pkcs1 && field < 2; ++field) {
            pkcs1 = (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) == 0 && tag == V_ASN1_INTEGER &&
                    cls == V_ASN1_UNIVERSAL && len <= end - p;
            p += len;
        }
        // The probe may leave entries in the queue, and errorText, which takes the oldest, would
        // report them for a later failure.
        ERR_clear_error();
        if (!pkcs1) return Result<ossl::PKey>::failure("parse RSA private key: not a PKCS #1 RSAPrivateKey");
    }
    EVP_PKEY* raw = nullptr;
    ossl::DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                        OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    if (!dctx) return opensslFailure<ossl::PKey>("parse RSA private key");
    // The decoder advances `p` and lowers `left` by what it consumes; the rest counts as trailing
    // data below.
    const unsigned char* p = ossl::bytes(der);
    size_t left = der.size();
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || raw == nullptr)
        return opensslFailure<ossl::PKey>("parse RSA private key");
    ossl::PKey key(raw);
    if (left != 0) return Result<ossl::PKey>::failure("parse RSA private key: trailing data");
    // Decoding shows that the numbers are well formed; this check tests that they belong together,
    // such as the primes multiplying to the modulus.
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return opensslFailure<ossl::PKey>("RSA private key is inconsistent");
    return Result<ossl::PKey>::success(std::move(key));
}

Result<std::string> encodeRSAPrivateKey(EVP_PKEY* key) {
    // i2d_PrivateKey would write other key types in formats of their own, so they are turned away
    // first.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return Result<std::string>::failure("encode private key: not an RSA key");
    unsigned char* raw = nullptr;
    // For an RSA key the type-specific form that i2d_PrivateKey writes is
    // PKCS #1.
    int n = i2d_PrivateKey(key, &raw);
    ossl::Buffer buf(raw);
    if (n <= 0) return opensslFailure<std::string>("encode private key");
    return Result<std::string>::success(
        std::string(reinterpret_cast<const char*>(buf.get()), static_cast<std::size_t>(n)));
}

Result<std::string> encodeCertificate(X509* cert) {
    // A null pointer makes i2d_X509 allocate the output, which `buf` then owns while the bytes are
    // copied into the string.
    unsigned char* raw = nullptr;
    int n = i2d_X509(cert, &raw);
    ossl::Buffer buf(raw);
    if (n <= 0) return opensslFailure<std::string>("encode certificate");
    return Result<std::string>::success(
        std::string(reinterpret_cast<const char*>(buf.get()), static_cast<std::size_t>(n)));
}

std::string pemEncode(std::string_view type, std::string_view der) {
    std::string out = "-----BEGIN " + std::string(type) + "-----\n";
    const std::string body = text::base64(der);
    // append stops at the end of body, so the last line may be shorter: 100 bytes give 136 digits,
    // in lines of 64, 64 and 8. Empty input gives no body lines.
    for (std::size_t pos = 0; pos < body.size(); pos += 64) {
        out.append(body, pos, 64);
        out += '\n';
    }
    out += "-----END " + std::string(type) + "-----\n";
    return out;
}

// Takes the type from the begin line, looks for the end line of the same type and decodes what
// lies between. A malformed first block is an error; later blocks are not tried.
Result<std::string> pemFirstBlock(std::string_view text) {
    const std::string_view begin = "-----BEGIN ";
    std::size_t start = 0;
    // The begin line must start a line.
    for (;;) {
        start = text.find(begin, start);
        if (start == std::string_view::npos) return Result<std::string>::failure("no PEM block");
        if (start == 0 || text[start - 1] == '\n') break;
        start += begin.size();
    }
    std::size_t typeStart = start + begin.size();
    std::size_t lineEnd = text.find('\n', typeStart);
    if (lineEnd == std::string_view::npos) return Result<std::string>::failure("malformed PEM block");
    std::string_view line = text.substr(typeStart, lineEnd - typeStart);
    // With CRLF line ends a '\r' is left here, which would hide the closing dashes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(line.size() - 5) != "-----")
        return Result<std::string>::failure("malformed PEM block");
    std::string_view type = line.substr(0, line.size() - 5);
    std::string endLine = "-----END " + std::string(type) + "-----";
    std::size_t bodyStart = lineEnd + 1;
    std::size_t end = text.find(endLine, bodyStart);
    // The end line must start a line too. With an empty body the character before it is the begin
    // line's own newline, so that passes and decodes to nothing.
    if (end == std::string_view::npos || (end > 0 && text[end - 1] != '\n'))
        return Result<std::string>::failure("malformed PEM block");
    std::string_view body = text.substr(bodyStart, end - bodyStart);
    // Headers ("Name: value" lines ended by an empty line) carry nothing we use.
    if (auto firstLine = body.substr(0, body.find('\n')); firstLine.find(':') != std::string_view::npos) {
        auto blank = body.find("\n\n");
        auto blankCR = body.find("\n\r\n");
        if (blank == std::string_view::npos && blankCR == std::string_view::npos)
            return Result<std::string>::failure("malformed PEM block");
        // The earlier kind of empty line decides, and its 2 or 3 characters are cut as well. A
        // kind that was not found counts as body.size(), so it cannot come before the other.
        auto cut = std::min(blank == std::string_view::npos ? body.size() : blank + 2,
                            blankCR == std::string_view::npos ? body.size() : blankCR + 3);
        body.remove_prefix(cut);
    }
    std::string der;
    if (!base64Decode(body, der)) return Result<std::string>::failure("malformed PEM block");
    return Result<std::string>::success(std::move(der));
}

// A part that breaks a rule ends the loop with fewer than four bytes in `out`, and text after the
// fourth part leaves `pos` short of the end, so one test after the loop covers both.
Result<std::vector<std::uint8_t>> parseIPv4(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') break;
            ++pos;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping after a fourth digit keeps `value` at 9999 or less, so it cannot overflow, yet
        // still lets the test below see that there were too many.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // No empty parts, no leading zeros, nothing above 255.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[pos - digits] == '0')) break;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    if (out.size() != 4 || pos != text.size())
        return Result<std::vector<std::uint8_t>>::failure("invalid IPv4 address \"" + std::string(text) + "\"");
    return Result<std::vector<std::uint8_t>>::success(std::move(out));
}

}  // namespace lq::certs
