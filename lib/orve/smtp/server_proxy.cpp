/* server_proxy.cpp - the proxy greeting XPEHLO: a trusted proxy passes what it knows of the real
 * client in one line signed with HMAC-MD5 under the channel option PROXY_PASSWORD.
 *
 * proxy_elements(line): the line split at single blanks (two blanks in a row give an empty
 *   element); element 0 is the command word, the last the signature in hexadecimal.
 * proxy_signed_text(line): everything between the first and the last blank of the line (empty
 *   when the line has fewer than two blanks).
 * proxy_signature_matches(computed, claimed): equal ignoring ASCII case, compared in time
 *   that does not depend on where they differ.
 * proxy_hello(f, reply, actual_user): true when the line was signed correctly; the client data
 *   of the session (claimed and actual system, transport and application texts, TLS facts,
 *   certificate user, access channel) are then the client's, the SASL connection is made anew
 *   and the protocol is "ESMTPP" ("ESMTPPS" under TLS). False with the reply otherwise: 503
 *   without a password, 535 for a bad signature (nothing changed), 421 when the new SASL
 *   set-up failed. The computed signature is never traced: it would sign the line for anyone
 *   who reads the trace.
 */
#include "smtp/server_frame.h"

#include "auth/digest_names.h"
#include "auth/hmac.h"
#include "config/channel.h"
#include "config/context.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "os/trace.h"
#include "rewrite/hostlookup.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace smtp_server {

std::vector<std::string> proxy_elements(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        out.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) return out;
        start = blank + 1;
    }
}

std::string proxy_signed_text(const std::string &line) {
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string::npos || last <= first) return {};
    return line.substr(first + 1, last - first - 1);
}

bool proxy_signature_matches(const std::string &computed, const std::string &claimed) {
    if (computed.size() != claimed.size() || computed.empty()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < computed.size(); ++i)
        diff |= static_cast<unsigned>(std::tolower(static_cast<unsigned char>(computed[i])) ^
                                      std::tolower(static_cast<unsigned char>(claimed[i])));
    return diff == 0;
}

namespace {

std::string element(const std::vector<std::string> &e, size_t i) { return i < e.size() ? e[i] : std::string(); }

// Element 3 ('|'-separated, from 0) of a transport text: the client's address.
std::string transport_address(const std::string &t) {
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t bar = t.find('|', start);
        if (bar == std::string::npos) return {};
        start = bar + 1;
    }
    const size_t bar = t.find('|', start);
    return t.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
}

bool numeric_or_helo_ident(int32_t i) {
    return i == identnonenumeric || i == identtcpnumeric || i == identmibnumeric || i == identnonehelo ||
           i == identtcphelo || i == identmibhelo;
}

std::string hmac_hex(const vstring &secret, const std::string &text) {
    vstring key;
    copyvstring(&key, &secret);
    md_hmac_condition_key(&key, md5, &key);
    md_type md;
    md_hmac_init(&md, md5, &key);
    for (unsigned char ch : text) md_char(&md, ch);
    vstring digest{};
    md_hmac_encode(&md, &key, MD_ENCODING_HEX, false, &digest);
    std::string out = stext(digest);
    orve::wipe(&key, sizeof key);
    orve::wipe(&md, sizeof md);
    return out;
}

} // namespace

bool proxy_hello(session_frame &f, std::string &reply, std::string &actual_user) {
    smtp_context *c = f.ctx();
    if (c->smtp_proxy_password.length <= 0) {
        reply = "503 5.5.0 Proxy support is not enabled.";
        return false;
    }
    const std::string line = stext(f.line);
    const std::vector<std::string> e = proxy_elements(line);
    const std::string claimed = e.size() > 1 ? e.back() : std::string();
    const std::string computed = hmac_hex(c->smtp_proxy_password, proxy_signed_text(line));
    if (f.tracing())
        debug_write_line("Proxy authentication hash check, computed = ********, actual = %.*s\n",
                         static_cast<int>(claimed.size()), claimed.data());
    if (e.size() < 2 || !proxy_signature_matches(computed, claimed)) {
        reply = "535 5.7.8 SMTP proxy authentication check failed.";
        return false;
    }
    // The signature is the last element; the data elements stop before it.
    const std::vector<std::string> data(e.begin(), e.end() - 1);
    f.claimed_system = vtext(element(data, 2));
    f.actual_system.length = 0;
    if (c->smtp_channel == nullptr || !numeric_or_helo_ident(c->smtp_channel->ident))
        f.actual_system = vtext(element(data, 3));
    c->smtp_transportinfo = vtext(element(data, 4));
    actual_user = "[" + transport_address(stext(c->smtp_transportinfo)) + "]";
    if (f.actual_system.length <= 0) f.actual_system = vtext(actual_user);
    const std::string strength = element(data, 6);
    vstring sv = vtext(strength);
    int32_t pos = 1, bits = 0;
    if (strength.empty() || !getnum(&sv, &pos, &bits, orve::byte_set{}) || pos <= sv.length || bits < 0) bits = 0;
    c->smtp_tls_bit_strength = static_cast<uint32_t>(bits);
    vstring xt = vtext(element(data, 7));
    c->smtp_external_user.length = 0;
    if (!decode_xtext(&c->smtp_external_user, &xt)) c->smtp_external_user.length = 0;
    if (c->smtp_external_user.length < vstring::capacity) c->smtp_external_user.body[c->smtp_external_user.length] = '\0';
    const std::string channel = element(data, 8);
    if (!channel.empty()) {
        std::string name = channel.substr(0, 32);
        name.resize(32, ' ');
        if (mm_channel *found = mm_lookup_channel(name.c_str()); found != nullptr) {
            f.access_channel = found;
            if (f.tracing()) debug_write_line("  POP before SMTP channel switch to channel %.32s\n", found->chancode);
        }
    }
    const std::string cipher = element(data, 5);
    std::string app = "SMTP";
    if (!cipher.empty()) {
        app += "/TLS-" + strength + "-" + cipher;
        c->smtp_tls_done = 1;
    } else {
        c->smtp_tls_done = -1;
    }
    c->smtp_applicationinfo = vtext(app);
    sasl_session_end(f);
    c->smtp_sasl_server_done = 0;
    f.auth_checked = 0;
    if (check_auth(f) != 0) {
        reply = "421 4.3.0 SASL initialization failed; server unavailable";
        return false;
    }
    f.mmc()->mm_source_protocol = vtext(c->smtp_tls_done > 0 ? "ESMTPPS" : "ESMTPP");
    f.proxy_done = 1;
    return true;
}

} // namespace smtp_server
