/* addresses.cpp - the address calls of the public interface: parse a list into a QOVA_addr
 * and read its addresses and their parts, take one address apart, check and normalise a list,
 * quote a local part, and find the channel of a host or an address.
 *
 * Holds: QOVAaddressParseList, QOVAaddressParseList2, QOVA_address_parse_list,
 * QOVAaddressGet, QOVAaddressGetProperty, QOVAaddressDispose, QOVAgetAddressProperty,
 * QOVAparseAddress, QOVAaddressCheck, QOVAquoteaddress, QOVAchannelToHost,
 * QOVAhostToChannel, QOVAaddressToChannel, with their underscore forms.
 *
 * Numbering: QOVAaddressGet counts list elements (a group stands for its first member, an
 * empty group for an empty text); QOVAaddressGetProperty and the parse count count mailboxes
 * (a group's members in turn, an empty group none). Property codes: 1 address, 2 domain
 * without its at sign, 3 personal name with fallbacks (single-address call only), 4 local
 * part, 5 phrase, 6 whole mailbox, 7 route.
 *
 * Status codes: a list that does not parse is ORVE__OK with a null handle and a count of 0;
 * the single-address calls answer ORVE__PARSE, QOVAaddressCheck ORVE__NO. A position off the
 * list or a null list: ORVE__NO; an unknown property: ORVE__BAD; an input too long:
 * ORVE__STRTRUERR; cut output ORVE__STRTRU (camel form). The calls that need the local host
 * name or the channel table answer ORVE__NO before QOVAinitialize.
 *
 * Every temporary list and text chain is released before a call returns.
 */
#include "api/apistrings.h"
#include "api/state.h"
#include "api/x400_entry.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "submit/recipient.h"
#include "syntax/address.h"
#include "x400/addrinfo.h"
#include "x400/avpl.h"
#include "x400/ortext.h"

#include <orve/qova.h>

#include <cstring>
#include <utility>

namespace {

// Part sets of the mailbox renderer.
constexpr ap_parts_set PARTS_ROUTE = ap_part(ap_route_part);
constexpr ap_parts_set PARTS_LOCAL = ap_part(ap_local_part);
constexpr ap_parts_set PARTS_DOMAIN = ap_part(ap_domain_part);
constexpr ap_parts_set PARTS_NAME = ap_part(ap_name_part);
constexpr ap_parts_set PARTS_ADDRESS = PARTS_ROUTE | PARTS_LOCAL | PARTS_DOMAIN;
constexpr ap_parts_set PARTS_MAILBOX = PARTS_ADDRESS | PARTS_NAME;
// Route, local part and domain together fill the three low bits and the name adds the bit of value
// 8, so sets combine with a bitwise or. The assertion stops the build if the renderer's part
// numbering changes, because callers rely on the numbers 7 and 15.
static_assert(PARTS_ADDRESS == 7 && PARTS_MAILBOX == 15, "the part sets callers are told of");

// Code 3 has a 0 in the table below, so address_get_property refuses it with ORVE__BAD.
// get_address_property gives it a case of its own, because it is looked for in several places
// instead of being one rendered part.
constexpr int32_t PROPERTY_PERSONAL_NAME = 3;
constexpr int32_t PROPERTY_MAX = 7;
// Part set of each property code 1..7; 0 where the list calls refuse the code.
constexpr ap_parts_set PROPERTY_PARTS[PROPERTY_MAX + 1] = {
    0, PARTS_ADDRESS, PARTS_DOMAIN, 0, PARTS_LOCAL, PARTS_NAME, PARTS_MAILBOX, PARTS_ROUTE};
// Longest single address the parse calls take.
constexpr int32_t SINGLE_ADDRESS_MAX = 1024;
// An output the caller of parse_address does not want.
constexpr int32_t UNWANTED = -1;

// A handle is the list pointer itself in an untyped wrapper. A handle from a failed parse is null
// and becomes a null list, which the readers below answer with ORVE__NO.
ap_address_list *list_of(QOVA_addr handle) { return static_cast<ap_address_list *>(handle.really_is_void); }

bool configured() { return api_configured(); }

// Without a configuration the host stays empty and no failure is reported, so the callers go on
// and parse with an empty default host. The length is set first because callers pass a vstring
// they have not initialised.
void local_host(vstring *host) {
    host->length = 0;
    if (configured()) mm_local_hostname(host);
}

// The one host serves both host arguments of the parser. The caller owns the returned list and
// must release it with ap_dispose_address_list; null means the text did not parse.
ap_address_list *parse_with_host(const bigvstring *text, const bigvstringl *chain, const vstring *host) {
    return ap_fixup_parse(text, chain, 0, host, host, ap_null_fixup);
}

// The count follows the same walk as nth_mailbox, null elements skipped in both, so positions 1 to
// the count are the ones QOVAaddressGetProperty can reach. For "a@x, G: b@y, c@z;, H:;" it is 1 +
// 2 + 0 = 3. The two loops must change together.
int32_t count_mailboxes(const ap_address_list *list) {
    int32_t n = 0;
    for (; list != nullptr; list = list->next) {
        if (list->elem == nullptr) continue;
        if (list->elem->kind == ap_mailbox_kind)
            ++n;
        else
            for (const ap_mailbox_list *m = list->elem->u.grp->list; m != nullptr; m = m->next) ++n;
    }
    return n;
}

// Parses the converted line into the caller's handle; the chain is released here.
int32_t parse_list(QOVA_addr *handle, int32_t *count, int32_t converted, bigvstring *text,
                   bigvstringl *chain, const vstring *host) {
    // A failed conversion may already have built part of the chain, so it is released on this path
    // too. The null handle keeps a caller that ignores the status from reading an old list.
    if (converted != ORVE__OK) {
        dispose_bigvstringl_list(&chain);
        handle->really_is_void = nullptr;
        return converted;
    }
    // The text and chain must stay alive for the parse, and the chain is released right after it,
    // so the list must not depend on the chain's storage.
    ap_address_list *list = parse_with_host(text, chain, host);
    dispose_bigvstringl_list(&chain);
    // The handle now owns the list until QOVAaddressDispose is called with it. A null list is
    // stored as it is and counts as 0.
    handle->really_is_void = list;
    *count = count_mailboxes(list);
    return ORVE__OK;
}

// The first member of each group, or the mailbox, of element `index` (1-based); `found` false
// off the end. An empty group is found with a null mailbox.
const ap_mailbox *element_mailbox(const ap_address_list *list, int32_t index, bool *found) {
    *found = false;
    // For "G: b@y, c@z;, d@w" index 1 gives b@y, index 2 gives d@w and index 3 is off the end,
    // since the whole group takes one position. nth_mailbox would give c@z for index 2.
    if (list == nullptr || index < 1) return nullptr;
    for (int32_t i = 1; list != nullptr; list = list->next, ++i) {
        if (i != index) continue;
        *found = list->elem != nullptr;
        // A list node without an element keeps its position in the numbering but is reported as
        // not found, unlike an empty group, which is found and has no mailbox.
        if (!*found) return nullptr;
        if (list->elem->kind == ap_mailbox_kind) return list->elem->u.mbx;
        const ap_mailbox_list *first = list->elem->u.grp->list;
        return first != nullptr ? first->mbox : nullptr;
    }
    return nullptr;
}

// Mailbox `index` (1-based), counting group members in turn; null off the end.
const ap_mailbox *nth_mailbox(const ap_address_list *list, int32_t index) {
    // For "G: b@y, c@z;, d@w" the indexes 1, 2 and 3 give b@y, c@z and d@w; an empty group uses up
    // no number. Each call walks from the head of the list again, so stepping through a list by
    // index costs more as the index grows.
    if (index < 1) return nullptr;
    int32_t i = 0;
    for (; list != nullptr; list = list->next) {
        if (list->elem == nullptr) continue;
        if (list->elem->kind == ap_mailbox_kind) {
            if (++i == index) return list->elem->u.mbx;
            continue;
        }
        for (const ap_mailbox_list *m = list->elem->u.grp->list; m != nullptr; m = m->next)
            if (++i == index) return m->mbox;
    }
    return nullptr;
}

// Earlier text in the output is discarded, and a null mailbox leaves it empty. This is how an
// empty group turns into an empty text with a good status instead of an error.
void render(vstring *out, const ap_mailbox *mbx, ap_parts_set parts) {
    out->length = 0;
    if (mbx != nullptr) ap_mailbox_ref_to_vstring(out, mbx, false, parts);
}

// The rendered domain carries its at sign, so "@example.com" of 12 characters becomes
// "example.com" of 11. The source and target overlap, which is why memmove is used; an empty text
// is left alone.
void drop_leading_at(vstring *v) {
    if (v->length > 0 && v->body[0] == '@') {
        std::memmove(v->body, v->body + 1, static_cast<size_t>(v->length - 1));
        --v->length;
    }
}

// The output is written once the position is known to exist, so on ORVE__NO it keeps what it held.
int32_t address_get(const ap_address_list *list, int32_t index, vstring *vadr) {
    bool found = false;
    const ap_mailbox *mbx = element_mailbox(list, index, &found);
    if (!found) return ORVE__NO;
    render(vadr, mbx, PARTS_MAILBOX);
    return ORVE__OK;
}

// The position is checked before the property code, so a bad code together with a position off the
// list answers ORVE__NO, not ORVE__BAD. The range test must stay ahead of the table lookup, as the
// code comes straight from the caller.
int32_t address_get_property(const ap_address_list *list, int32_t index, int32_t aproperty, vstring *vres) {
    if (list == nullptr || index < 1) return ORVE__NO;
    const ap_mailbox *mbx = nth_mailbox(list, index);
    if (mbx == nullptr) return ORVE__NO;
    if (aproperty < 1 || aproperty > PROPERTY_MAX || PROPERTY_PARTS[aproperty] == 0) return ORVE__BAD;
    render(vres, mbx, PROPERTY_PARTS[aproperty]);
    // Code 2 alone loses the at sign; in codes 1 and 6 it is needed between local part and domain.
    if (aproperty == 2) drop_leading_at(vres);
    return ORVE__OK;
}

// The length on entry is the request: 0 asks for the part, while UNWANTED leaves the output
// untouched. One vstring marked UNWANTED can therefore stand in for several outputs at once, and a
// caller that forgets to zero a length gets nothing written there.
bool wanted(const vstring *v) { return v != nullptr && v->length == 0; }

// Fills each output whose length is 0 on entry (UNWANTED marks one not asked for).
int32_t parse_address(const bigvstring *adrstr, vstring *route, vstring *local, vstring *domain,
                      vstring *name, vstring *address, vstring *fulladdress) {
    vstring host;
    local_host(&host);
    ap_address_list *list = parse_with_host(adrstr, nullptr, &host);
    // Both early returns leave every output as it was on entry, so callers must look at the status
    // before using them.
    if (list == nullptr) return ORVE__PARSE;
    // The test counts list elements, not mailboxes. "a@x, b@y" is refused with ORVE__NO, while the
    // single group "G: a@x, b@y;" passes and is read through its first member.
    if (list->next != nullptr) {
        ap_dispose_address_list(list);
        return ORVE__NO;
    }
    // The found flag is not looked at here: a missing mailbox renders as empty text for each part
    // asked for.
    bool found = false;
    const ap_mailbox *mbx = element_mailbox(list, 1, &found);
    if (wanted(route)) render(route, mbx, PARTS_ROUTE);
    if (wanted(local)) render(local, mbx, PARTS_LOCAL);
    if (wanted(domain)) {
        render(domain, mbx, PARTS_DOMAIN);
        drop_leading_at(domain);
    }
    if (wanted(name)) {
        render(name, mbx, PARTS_NAME);
        // A quoted phrase is returned without its outer quotes: for a name of 9 characters such as
        // "Ann Lee" with its quotes, n is 7 and those 7 characters move down by one. A lone quote
        // gives n = 0 and an empty name. The list calls do not do this, so their property 5 keeps
        // the quotes.
        if (name->length > 0 && name->body[0] == '"') {
            const int32_t n = name->length >= 2 ? name->length - 2 : 0;
            std::memmove(name->body, name->body + 1, static_cast<size_t>(n));
            name->length = n;
        }
    }
    if (wanted(address)) render(address, mbx, PARTS_ADDRESS);
    if (wanted(fulladdress)) render(fulladdress, mbx, PARTS_MAILBOX);
    ap_dispose_address_list(list);
    return ORVE__OK;
}

// The X.400 attribute names of RFC 1327 personal names; key code % 1000 names the row:
// 1 given name, 2 generation qualifier, 3 personal name, 4 surname.
constexpr ORkeyname RFC1327_key_names[4] = {
    {1, {'G'}, enc_as, 3},
    {2, {'G', 'Q'}, enc_as, 4},
    {2, {'P', 'N'}, enc_as, 1},
    {1, {'S'}, enc_as, 2},
};
// The values are the one-based row numbers of RFC1327_key_names, so the rows and these names must
// be reordered together. KEY_S being the highest also sizes the lookup array in
// x400_personal_name.
enum : int32_t { KEY_G = 1, KEY_GQ = 2, KEY_PN = 3, KEY_S = 4 };

// The local part of the one address in `adrstr` read as O/R attributes with the table's keys.
int32_t parse_avpl_address(const bigvstring *adrstr, AVPL *avpl, int32_t keyfirst, int32_t keylast,
                           const ORkeyname *keytable, int32_t unknown_stem) {
    *avpl = nullptr;
    // The output is null before the first return, so x400_personal_name can hand it to
    // x400_disp_avpl whatever the status.
    ap_address_list *list = x400_ap_parse(adrstr);
    if (list == nullptr) return ORVE__PARSE;
    if (list->next != nullptr) {
        ap_dispose_address_list(list);
        return ORVE__NO;
    }
    vstring local;
    // The local part is copied out before the list is disposed, because the attributes are then
    // read from the copy.
    x400_mailbox_local_part(ap_addr_list_ref_to_mbox_first(list), &local);
    ap_dispose_address_list(list);
    if (!x400_mbx_to_avpl(&local, avpl, false, 0, 0)) {
        x400_disp_avpl(avpl);
        return ORVE__PARSE;
    }
    // Decoding gives the attributes key codes that refer to the caller's table. x400_personal_name
    // picks values by those codes, so the step must come before the list is handed back.
    x400_avpl_key_decode(*avpl, keyfirst, keylast, keytable, unknown_stem);
    return ORVE__OK;
}

// The RFC 1327 personal name of the address's O/R attributes: PN with its full stops as
// blanks, else "G S GQ" from what is there; empty when neither PN nor S has a value.
void x400_personal_name(const bigvstring *vaddress, vstring *vres) {
    // On failure the result is left as it was. The caller passes it in empty and treats a still
    // empty result as a sign to try the next source, so no status is needed.
    AVPL avpl = nullptr;
    if (parse_avpl_address(vaddress, &avpl, 1, 4, RFC1327_key_names, 0) != ORVE__OK) {
        x400_disp_avpl(&avpl);
        return;
    }
    // The keys index this array directly, which leaves slot 0 unused. Its pointers lead into the
    // attribute list, so that list must not be released before the name is put together.
    const ORattrvalue *by_key[KEY_S + 1] = {};
    for (const ORattrvalue *n = avpl; n != nullptr; n = n->link) {
        const int32_t key = n->keycode % X400_KEY_UNIT;
        // The range test keeps foreign keys out of the array. Attributes with empty values are
        // skipped, and when a key occurs twice the first value with text is kept.
        if (key >= KEY_G && key <= KEY_S && n->attrval.length > 0 && by_key[key] == nullptr) by_key[key] = n;
    }
    auto append = [vres](const vstring &v) { catvstring(vres, &v); };
    // PN wins over the separate parts. "John.Q.Smith" becomes "John Q Smith"; the loop runs over
    // the whole result, which relies on the result being empty on entry.
    if (by_key[KEY_PN] != nullptr) {
        append(by_key[KEY_PN]->attrval);
        for (int32_t i = 0; i < vres->length; ++i)
            if (vres->body[i] == '.') vres->body[i] = ' ';
    } else if (by_key[KEY_S] != nullptr) {
        // Each blank is added together with the optional part it separates, so none is left at
        // either end: G "John", S "Smith" and GQ "Jr" give "John Smith Jr", and S alone gives
        // "Smith". A given name without a surname produces nothing.
        if (by_key[KEY_G] != nullptr) {
            append(by_key[KEY_G]->attrval);
            catchar(vres, ' ');
        }
        append(by_key[KEY_S]->attrval);
        if (by_key[KEY_GQ] != nullptr) {
            catchar(vres, ' ');
            append(by_key[KEY_GQ]->attrval);
        }
    }
    x400_disp_avpl(&avpl);
}

// The last character is left out of the search, since an opening parenthesis or slash there has
// nothing after it: "ab(" is searched as "ab" and answers false. The length test also keeps the
// subtraction from giving a size below 1.
bool holds_before_last(const bigvstring *v, char c) {
    const void *p = v->length > 1 ? std::memchr(v->body, c, static_cast<size_t>(v->length - 1)) : nullptr;
    return p != nullptr;
}

int32_t get_address_property(int32_t aproperty, const bigvstring *vaddress, vstring *vres) {
    // Zeroing the length both clears the result and marks it as wanted for parse_address.
    vres->length = 0;
    vstring none;
    none.length = UNWANTED;
    switch (aproperty) {
    case 1: case 2: case 4: case 5: case 6: case 7: {
        // Each slot starts out as the unwanted dummy and the slot of the requested code is
        // replaced, so one call serves six codes. With code 2, o[2] is the result and is passed in
        // the domain position. The argument order below must match parse_address's parameters, not
        // the code numbers.
        vstring *o[PROPERTY_MAX + 1];
        for (vstring *&p : o) p = &none;
        o[aproperty] = vres;
        return parse_address(vaddress, o[7], o[4], o[2], o[5], o[1], o[6]);
    }
    // The name is sought in four places, and the first with text wins: the phrase, a comment, the
    // X.400 attributes, the local part. "Ann Lee <ann@x>" gives Ann Lee from the phrase, while a
    // bare "ann@x" falls through to ann. The address must parse first, so text that merely
    // contains a comment is not enough.
    case PROPERTY_PERSONAL_NAME: {
        vstring local;
        local.length = 0;
        const int32_t status = parse_address(vaddress, &none, &local, &none, vres, &none, &none);
        if (status != ORVE__OK) return status;
        if (vres->length > 0) return ORVE__OK;
        // Comments are taken from the raw address text, not from the parsed mailbox. The quick
        // character test avoids that work for addresses that cannot hold one.
        if (holds_before_last(vaddress, '(')) {
            bigvstring outside, comments;
            outside.length = comments.length = 0;
            bigextract_comments(vaddress, &outside, &comments);
            // The comment text is a bigvstring and the result a vstring, so the length is held to
            // the vstring's capacity; a longer comment is shortened without a change of status.
            const int32_t n = comments.length < vstring::capacity ? comments.length : vstring::capacity;
            initstring(vres, comments.body, n > 0 ? n : 0);
            if (vres->length > 0) return ORVE__OK;
        }
        // The attribute reading parses the address a second time, so it is tried just for texts
        // with a slash in them. Its failure is not an error, as the local part still remains.
        if (holds_before_last(vaddress, '/')) {
            x400_personal_name(vaddress, vres);
            if (vres->length > 0) return ORVE__OK;
        }
        // The local part was collected by the same parse that looked for the phrase, so this last
        // resort needs no further parse. It can be empty, and the status is still ORVE__OK.
        copyvstring(vres, &local);
        return ORVE__OK;
    }
    default:
        return ORVE__BAD;
    }
}

// Output of one text: the two conventions.
struct out_camel {
    // The count is read as the room in the buffer before the copy; that is why address_check loads
    // it with max_adr_len first.
    char *p;
    int32_t *n;
};
struct out_desc {
    const api_descriptor *d;
    uint16_t *n;
};
// The overload is chosen at compile time by the type of the output, so the templates below hold
// the logic once for both the character buffer and the descriptor forms.
int32_t put(const vstring *v, out_camel o) { return vstring_tostring(v, o.p, o.n); }
int32_t put(const vstring *v, out_desc o) { return vstring_todesc(v, o.d, o.n); }

// The caller's buffer is written after the lookup succeeds; on a failed status neither the buffer
// nor its length is touched here.
template <class O> int32_t get_one(QOVA_addr handle, int32_t index, O out) {
    vstring v;
    v.length = 0;
    const int32_t status = address_get(list_of(handle), index, &v);
    return status == ORVE__OK ? put(&v, out) : status;
}

template <class O> int32_t get_property(QOVA_addr handle, int32_t index, int32_t aproperty, O out) {
    vstring v;
    v.length = 0;
    const int32_t status = address_get_property(list_of(handle), index, aproperty, &v);
    return status == ORVE__OK ? put(&v, out) : status;
}

template <class O> int32_t single_property(int32_t converted, const bigvstring *adr, int32_t aproperty, O out) {
    // A failed conversion is passed on before the address is looked at, because the entry points
    // may hand over a bigvstring that was never filled.
    if (converted != ORVE__OK) return converted;
    vstring v;
    const int32_t status = get_address_property(aproperty, adr, &v);
    return status == ORVE__OK ? put(&v, out) : status;
}

template <class O> int32_t parse_parts(int32_t converted, const bigvstring *adr, O route, O local, O domain) {
    if (converted != ORVE__OK) return converted;
    vstring vr, vl, vd, none;
    vr.length = vl.length = vd.length = 0;
    // The one dummy stands for name, address and full address; being UNWANTED, it is never
    // written.
    none.length = UNWANTED;
    int32_t status = parse_address(adr, &vr, &vl, &vd, &none, &none, &none);
    if (status != ORVE__OK) return status;
    // A cut in any of the three copies is reported, not only one in the last.
    bool cut = false;
    status = put(&vr, route);
    // The copies run route, local part, domain, and a cut does not stop the later ones, while
    // another error does. If the route is cut and the rest fit, the statuses are ORVE__STRTRU,
    // ORVE__OK, ORVE__OK: the first pass sets the flag before the status is overwritten, and the
    // return turns the final ORVE__OK back into ORVE__STRTRU.
    for (auto [v, o] : {std::pair{&vl, local}, std::pair{&vd, domain}}) {
        if (status != ORVE__OK && status != ORVE__STRTRU) break;
        cut = cut || status == ORVE__STRTRU;
        status = put(v, o);
    }
    return status == ORVE__OK && cut ? ORVE__STRTRU : status;
}

int32_t address_check(char *adr, int32_t *adr_len, int32_t max_adr_len, const char *host, int32_t host_len) {
    if (adr == nullptr || adr_len == nullptr) return ORVE__NO;
    bigvstring text;
    vstring vhost;
    // A shortened conversion counts as a failure here as well, since the test accepts nothing but
    // ORVE__OK. The host text is required to convert too, as it is the default host of the parse.
    if (string_tobigvstring(adr, *adr_len, &text) != ORVE__OK ||
        string_tovstring(host, host_len, &vhost) != ORVE__OK)
        return ORVE__NO;
    ap_address_list *list = parse_with_host(&text, nullptr, &vhost);
    if (list == nullptr) return ORVE__NO;
    vstring result;
    result.length = 0;
    int32_t status = ORVE__OK;
    // Groups are flattened and phrases dropped: "Ann <ann@x>, G: b@y, c@z;" comes out as three
    // addresses joined by two commas. The first null mailbox ends the walk.
    for (int32_t i = 1;; ++i) {
        const ap_mailbox *mbx = nth_mailbox(list, i);
        if (mbx == nullptr) break;
        vstring one;
        render(&one, mbx, PARTS_ADDRESS);
        // Skipping empty renderings keeps stray commas out of the result.
        if (one.length <= 0) continue;
        // The comma is counted in advance: with 10 characters collected and an address of 5, the
        // need is 10 + 1 + 5 = 16. Going past the capacity is an error, not a cut, because a list
        // with a shortened last address would name someone else.
        const int32_t need = result.length + (result.length > 0 ? 1 : 0) + one.length;
        if (need > vstring::capacity) {
            status = ORVE__STRTRUERR;
            break;
        }
        if (result.length > 0) catchar(&result, ',');
        catvstring(&result, &one);
    }
    ap_dispose_address_list(list);
    // Until this point neither the caller's text nor its length has been changed, so a list that
    // fails to parse or grows too long leaves the input intact.
    if (status != ORVE__OK) return status;
    *adr_len = max_adr_len;
    // The result replaces the input in the same buffer. A copy that does not fit is promoted to an
    // error for the same reason as above.
    return promote_strtru(vstring_tostring(&result, adr, adr_len));
}

void quote(const vstring *in, vstring *out) {
    out->length = 0;
    ap_make_quotedstring(out, in, AP_QUOTE_DOT_ATOM);
}

// Null is returned exactly when the status is not ORVE__OK, so callers need to test one of the
// two. The configuration check comes before the lookup because the channel table is needed for it.
mm_channel *channel_named(int32_t converted, const ch_chancode chan, int32_t *status) {
    *status = promote_strtru(converted);
    if (*status != ORVE__OK) return nullptr;
    if (!configured()) {
        *status = ORVE__NO;
        return nullptr;
    }
    mm_channel *c = mm_lookup_channel(chan);
    if (c == nullptr) *status = ORVE__NO;
    return c;
}

int32_t channel_to_host(const char *channel, int32_t channel_len, char *host, int32_t *host_len) {
    ch_chancode chan;
    int32_t status;
    // The conversion sits in the argument list, yet the channel code is filled in time: the array
    // is passed as a pointer, and arguments are evaluated before the function's body reads through
    // it.
    mm_channel *c = channel_named(string_tochancode(channel, channel_len, chan), chan, &status);
    return c == nullptr ? status : vstring_tostring(&c->official_hostname, host, host_len);
}

int32_t host_to_channel(const char *host, int32_t host_len, QOVA_channel *chan_ptr, char *channel,
                        int32_t *channel_len) {
    vstring vhost, route;
    route.length = 0;
    const int32_t status = promote_strtru(string_tovstring(host, host_len, &vhost));
    // The handle is cleared before the first return, so a failed call never leaves an old channel
    // in it.
    if (chan_ptr != nullptr) chan_ptr->really_is_void = nullptr;
    if (status != ORVE__OK) return status;
    if (!configured()) return ORVE__NO;
    // The lookup needs somewhere to put a route; this call has no use for it and drops it.
    mm_channel *c = mm_lookup_host(mm_context_default, &vhost, &route);
    // The handle is set before the name is copied out, so it is usable even when the copy reports
    // that the name was cut.
    if (chan_ptr != nullptr) chan_ptr->really_is_void = c;
    return c == nullptr ? ORVE__NO : chancode_tostring(c->chancode, channel, channel_len);
}

int32_t address_to_channel(const char *address, int32_t address_len, int32_t envelope, int32_t backward,
                           char *channel, int32_t *channel_len) {
    vstring adr;
    const int32_t status = promote_strtru(string_tovstring(address, address_len, &adr));
    if (status != ORVE__OK) return status;
    if (!configured()) return ORVE__NO;
    vstring name, mbox, route1, route2;
    name.length = mbox.length = route1.length = route2.length = 0;
    // The name, mailbox and routes are by-products of the address parse and are discarded; the
    // channel is the answer. The two flags count as set for any nonzero value.
    mm_channel *c = mm_parse_address(&adr, &name, &mbox, &route1, &route2, envelope != 0, backward != 0, 0, 0);
    return c == nullptr ? ORVE__NO : chancode_tostring(c->chancode, channel, channel_len);
}

// Each exported call runs through this wrapper, QOVA_address_dispose by way of QOVAaddressDispose,
// with ORVE__FATERRLIB as the status given to it. A new entry point should do the same, including
// its conversions inside the body.
template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAaddressParseList(QOVA_addr *addr_context, int32_t *count, const char *address_line,
                             int32_t address_line_len) {
    return guard([&] {
        if (addr_context == nullptr || count == nullptr) return ORVE__BADCONTEXT;
        *count = 0;
        bigvstring text;
        // The chain starts as null because parse_list disposes it even when the conversion failed.
        // It is passed by value and belongs to parse_list from then on, so nothing may use it
        // after that call.
        bigvstringl *chain = nullptr;
        const int32_t converted = string_tobigvstringl(address_line, address_line_len, &text, &chain);
        vstring host;
        local_host(&host);
        return parse_list(addr_context, count, converted, &text, chain, &host);
    });
}

int32_t QOVAaddressParseList2(QOVA_addr *addr_context, int32_t *count, const char *address_line,
                              int32_t address_line_len, const char *default_host,
                              int32_t default_host_len) {
    return guard([&] {
        if (addr_context == nullptr || count == nullptr) return ORVE__BADCONTEXT;
        *count = 0;
        vstring host;
        // The host is converted before the address text, so this failure path has no chain to
        // release yet. The given host replaces the local one, which makes this call independent of
        // the configuration.
        const int32_t hs = promote_strtru(string_tovstring(default_host, default_host_len, &host));
        if (hs != ORVE__OK) {
            addr_context->really_is_void = nullptr;
            return hs;
        }
        bigvstring text;
        bigvstringl *chain = nullptr;
        const int32_t converted = string_tobigvstringl(address_line, address_line_len, &text, &chain);
        return parse_list(addr_context, count, converted, &text, chain, &host);
    });
}

int32_t QOVA_address_parse_list(QOVA_addr *addr_context, int32_t *count,
                                const api_descriptor *address_line) {
    return guard([&] {
        if (addr_context == nullptr || count == nullptr) return ORVE__BADCONTEXT;
        *count = 0;
        bigvstring text;
        bigvstringl *chain = nullptr;
        // The steps match QOVAaddressParseList apart from the conversion, which takes a
        // descriptor.
        const int32_t converted = desc_tobigvstringl(address_line, &text, &chain);
        vstring host;
        local_host(&host);
        return parse_list(addr_context, count, converted, &text, chain, &host);
    });
}

int32_t QOVAaddressGet(QOVA_addr addr_context, int32_t index, char *address, int32_t *address_len) {
    return guard([&] { return get_one(addr_context, index, out_camel{address, address_len}); });
}
int32_t QOVA_address_get(QOVA_addr addr_context, int32_t index, const api_descriptor *address,
                         uint16_t *address_len) {
    return guard([&] { return get_one(addr_context, index, out_desc{address, address_len}); });
}

int32_t QOVAaddressGetProperty(QOVA_addr addr_context, int32_t index, int32_t aproperty,
                               char *result, int32_t *result_len) {
    return guard([&] {
        return get_property(addr_context, index, aproperty, out_camel{result, result_len});
    });
}
int32_t QOVA_address_get_property(QOVA_addr addr_context, int32_t index, int32_t aproperty,
                                  const api_descriptor *result, uint16_t *result_len) {
    return guard([&] {
        return get_property(addr_context, index, aproperty, out_desc{result, result_len});
    });
}

// The handle is passed by value, so the caller's copy still holds the old pointer afterwards and
// must not be used or disposed again.
int32_t QOVAaddressDispose(QOVA_addr addr_context) {
    return guard([&] {
        ap_dispose_address_list(list_of(addr_context));
        return ORVE__OK;
    });
}
int32_t QOVA_address_dispose(QOVA_addr addr_context) { return QOVAaddressDispose(addr_context); }

int32_t QOVAgetAddressProperty(const char *address, int32_t address_len, int32_t aproperty,
                               char *result, int32_t *result_len) {
    return guard([&] {
        bigvstring adr;
        // The length is tested before converting: 1024 characters still pass, while 1025 are
        // refused and the bigvstring stays unfilled, which single_property allows for by checking
        // the status first.
        const int32_t converted =
            address_len > SINGLE_ADDRESS_MAX ? ORVE__STRTRUERR
                                             : promote_strtru(string_tobigvstring(address, address_len, &adr));
        return single_property(converted, &adr, aproperty, out_camel{result, result_len});
    });
}
int32_t QOVA_get_address_property(const api_descriptor *address, int32_t aproperty,
                                  const api_descriptor *result, uint16_t *result_len) {
    return guard([&] {
        bigvstring adr;
        const int32_t converted = promote_strtru(desc_tobigvstring(address, &adr));
        return single_property(converted, &adr, aproperty, out_desc{result, result_len});
    });
}

int32_t QOVAparseAddress(const char *address, int32_t address_len, char *route, int32_t *route_len,
                         char *local, int32_t *local_len, char *domain, int32_t *domain_len) {
    return guard([&] {
        bigvstring adr;
        // A shortened address is promoted to an error before parsing, since the parts of a cut
        // address could look valid and yet be wrong.
        const int32_t converted = promote_strtru(string_tobigvstring(address, address_len, &adr));
        return parse_parts(converted, &adr, out_camel{route, route_len}, out_camel{local, local_len},
                           out_camel{domain, domain_len});
    });
}
int32_t QOVA_parse_address(const api_descriptor *address, const api_descriptor *route,
                           uint16_t *route_len, const api_descriptor *local, uint16_t *local_len,
                           const api_descriptor *domain, uint16_t *domain_len) {
    return guard([&] {
        bigvstring adr;
        const int32_t converted = promote_strtru(desc_tobigvstring(address, &adr));
        return parse_parts(converted, &adr, out_desc{route, route_len}, out_desc{local, local_len},
                           out_desc{domain, domain_len});
    });
}

int32_t QOVAaddressCheck(char *adr, int32_t *adr_len, int32_t max_adr_len, const char *host,
                         int32_t host_len) {
    return guard([&] { return address_check(adr, adr_len, max_adr_len, host, host_len); });
}

int32_t QOVAquoteaddress(char *address, int32_t *address_len) {
    return guard([&] {
        // The length is read through this pointer before the conversion functions see it, so null
        // has to be refused here.
        if (address_len == nullptr) return ORVE__BADCONTEXT;
        vstring in, out;
        const int32_t status = promote_strtru(string_tovstring(address, *address_len, &in));
        if (status != ORVE__OK) return status;
        // The input was copied and the quoted form is built in a second vstring, so writing the
        // answer over the caller's text does not disturb the source.
        quote(&in, &out);
        return vstring_tostring(&out, address, address_len);
    });
}
int32_t QOVA_quote_address(const api_descriptor *address, uint16_t *address_len) {
    return guard([&] {
        vstring in, out;
        const int32_t status = promote_strtru(desc_tovstring(address, &in));
        if (status != ORVE__OK) return status;
        quote(&in, &out);
        return vstring_todesc(&out, address, address_len);
    });
}

int32_t QOVAchannelToHost(const char *channel, int32_t channel_len, char *host, int32_t *host_len) {
    return guard([&] { return channel_to_host(channel, channel_len, host, host_len); });
}

int32_t QOVAhostToChannel(const char *host, int32_t host_len, QOVA_channel *chan_ptr, char *channel,
                          int32_t *channel_len) {
    return guard([&] { return host_to_channel(host, host_len, chan_ptr, channel, channel_len); });
}

int32_t QOVAaddressToChannel(const char *address, int32_t address_len, int32_t envelope,
                             int32_t backward, char *channel, int32_t *channel_len) {
    return guard([&] {
        return address_to_channel(address, address_len, envelope, backward, channel, channel_len);
    });
}

} // extern "C"
