/* line_sink.cpp - the line conversion engine's sink, the writers that connect decoder,
 * character-set map, mode converter and encoder to it, and the conversion services.
 *
 * Sink: da_convert_line_to_pending cuts a line at 1023 characters, gives it one LF and
 * appends it to the innermost service (its pending list, or its part file); always 9.
 * Services: new_service starts the services of a part (its content fields and body then go
 * to the part file), dispose_service runs the innermost one when its part ends and puts the
 * result (header block and body) in the part's place. Files are made in a private 0700
 * directory under ORVE_TMP (or /tmp), created O_CREAT|O_EXCL|O_NOFOLLOW, under the name forms
 * "$SERV-IN$", "$SERV-OUT$", "$SERV-INFO$"; the result is opened O_NOFOLLOW. INPUT_FILE,
 * OUTPUT_FILE and INFO_FILE go to the command's own environment and to the template expander
 * as options, never into this process's environment. A service failure leaves the engine
 * with 201 (line_exit), its files removed.
 */
#include "mime/line_internal.h"

#include "core/elements.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "encoding/names.h"
#include "mime/pump_sources.h"
#include "mime/walk_internal.h"
#include "os/filemap.h"
#include "os/os_mutexes.h"
#include "os/optionlist.h"
#include "os/process.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "syntax/address.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace orve::line;
using orve::da::text;

namespace orve::line {

void sink_append(da_line_context *lc, const bigvstring *line) {
    da_line_service *s = lc->service_first;
    if (s->service == DA_SERVICE_NONE || s == lc->service_last)
        da_write_line(&s->pending_line_first, &s->pending_line_last, line);
    else if (s->service_file)
        writebigvstring(s->service_file, line);
}

} // namespace orve::line

int32_t da_convert_line_to_pending(void *icontext, bigvstring *line) {
    auto *lc = static_cast<da_line_context *>(icontext);
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') --n;
    if (n > DA_LINE_MAX) n = DA_LINE_MAX;
    const int32_t keep = std::min(line->length, DA_LINE_MAX);
    bigvstring out;
    std::memcpy(out.body, line->body, static_cast<size_t>(n));
    out.body[n] = '\n';
    out.length = n + 1;
    lc->char_count += out.length;
    sink_append(lc, &out);
    line->length = keep;
    return DA_REPLY_OK;
}

namespace orve::line {

void da_line_to_encode(void *icontext, bigvstring *line, bool eol) {
    auto *lc = static_cast<da_line_context *>(icontext);
    lc->decoded_eol = eol;
    lc->char_count += line->length + (eol ? 2 : 0);
    encode_bigvstring(line, eol, false, lc, da_convert_line_to_pending,
                      &lc->service_last->encdec_data_out);
}

void da_line_to_entran(void *icontext, bigvstring *line, bool eol) {
    auto *lc = static_cast<da_line_context *>(icontext);
    bigvstring c;
    ch_bigapply_map(line, &c, lc->charset_map);
    da_line_to_encode(icontext, &c, eol);
}

void da_decode_to_pending_proc(void *icontext, bigvstring *line, bool eol) {
    auto *lc = static_cast<da_line_context *>(icontext);
    lc->decoded_eol = eol;
    bigvstring out = *line;
    if (eol && out.length < 1024) out.body[out.length++] = '\n';
    lc->char_count += out.length;
    sink_append(lc, &out);
}

void da_detran_to_pending_proc(void *icontext, bigvstring *line, bool eol) {
    auto *lc = static_cast<da_line_context *>(icontext);
    lc->decoded_eol = eol;
    bigvstring c;
    ch_bigapply_map(line, &c, lc->charset_map);
    if (eol && c.length < 1024) c.body[c.length++] = '\n';
    lc->char_count += c.length;
    sink_append(lc, &c);
}

namespace {

void decoded_to_mode(da_line_context *lc, bigvstring *line, bool eol, mode_write_data writer) {
    if (lc->mode_error) return;
    int32_t v = DA_REPLY_OK;
    if (line->length > 0)
        v = mode_code(line, lc->mode_in_stream, false, lc, writer, lc->mode_context, &lc->reason);
    if (!failed(v) && eol) {
        bigvstring crlf;
        orve::cs_set(&crlf, "\r\n", 2);
        v = mode_code(&crlf, lc->mode_in_stream, false, lc, writer, lc->mode_context, &lc->reason);
    }
    if (failed(v)) {
        trace(lc, "Mode conversion error: %.*s\n", lc->reason.length, lc->reason.body);
        lc->mode_error = 1;
    }
}

} // namespace

void da_line_to_enmode(void *icontext, bigvstring *line, bool eol) {
    decoded_to_mode(static_cast<da_line_context *>(icontext), line, eol, da_write_mode);
}

void da_demode_to_pending_proc(void *icontext, bigvstring *line, bool eol) {
    decoded_to_mode(static_cast<da_line_context *>(icontext), line, eol, da_write_mode_pending);
}

int32_t da_write_mode_pending(void *icontext, bigvstring *out, int32_t, bool, vstring *) {
    auto *lc = static_cast<da_line_context *>(icontext);
    bigvstring l = *out;
    if (l.length > 0 && l.body[l.length - 1] == '\n') --l.length;
    if (l.length > 0 && l.body[l.length - 1] == '\r') --l.length;
    if (l.length > DA_LINE_MAX) l.length = DA_LINE_MAX;
    l.body[l.length++] = '\n';
    sink_append(lc, &l);
    if (lc->service_first->service == DA_SERVICE_NONE) lc->char_count += l.length;
    return DA_REPLY_OK;
}

std::string mac_label(da_line_context *lc) {
    const mode_type *m = lc->mode_context;
    const char *kind = lc->mode_in == cm_applesingle   ? "SINGLE"
                       : lc->mode_in == cm_appledouble ? "DOUBLE"
                       : lc->mode_in == cm_binhex      ? "BINHEX"
                       : lc->mode_in == cm_macbinary   ? "MACBINARY"
                                                       : "BLOCK";
    const std::string type(m->ftype_found.body, static_cast<size_t>(std::max(m->ftype_found.length, 0)));
    const std::string creator(m->fcreator_found.body,
                              static_cast<size_t>(std::max(m->fcreator_found.length, 0)));
    const std::string name(text(m->filename_found));
    std::string label;
    bigvstring probe;
    const std::string p = std::string(kind) + "|" + type + "|" + creator + "|" + name;
    orve::cs_set(&probe, p.data(), static_cast<int32_t>(std::min<size_t>(p.size(), 1024)));
    vstring mapping, result;
    orve::cs_sets(&mapping, "mac-to-mime-content-types");
    result.length = 0;
    mm_char_set none{};
    if (lc->find_and_apply_address && lc->find_and_apply_address(&mapping, &probe, &result, &none)) {
        label = std::string(text(result));
    } else {
        label = "application/octet-stream";
        if (!type.empty()) label += "; x-mac-type=" + type;
        if (!creator.empty()) label += "; x-mac-creator=" + creator;
    }
    if (!name.empty()) label += "; name=\"" + name + "\"";
    return label;
}

int32_t da_write_mode(void *icontext, bigvstring *out, int32_t out_stream, bool out_last,
                      vstring *) {
    auto *lc = static_cast<da_line_context *>(icontext);
    encdec_type *enc = &lc->service_last->encdec_data_out;
    const mode_type *m = lc->mode_context;
    const bool found =
        m->filename_found.length > 0 || m->ftype_found.length > 0 || m->fcreator_found.length > 0;
    const std::string name(text(m->filename_found));
    bigvstring kw;
    put_content_encoding(&kw, static_cast<content_encodings>(enc->encoding));
    const std::string keyword(text(kw));
    switch (lc->mode_out_stream) {
    case -3:
    case -2: {
        he_line_buffer **h = lc->context->level_bottom->headers;
        if (found) {
            set_field(h, he_content_type, mac_label(lc));
            set_field(h, he_content_disposition, "attachment; filename=\"" + name + "\"");
        }
        if (lc->mode_out_stream == -2) {
            lc->mode_out_stream = out_stream;
            int32_t v = write_header(lc, h);
            if (failed(v)) return v;
            put_text(lc, "");
        } else {
            lc->mode_out_stream = -4;
        }
        break;
    }
    case -1:
        put_text(lc, "");
        put_text(lc, text(lc->mode_boundary));
        put_text(lc, "Content-type: application/applefile");
        put_text(lc, "Content-transfer-encoding: " + keyword);
        put_text(lc, "");
        lc->mode_out_stream = out_stream;
        break;
    default:
        lc->mode_out_stream = out_stream;
        break;
    }
    lc->char_count += out->length;
    int32_t v = encode_bigvstring(out, false, out_last, lc, da_convert_line_to_pending, enc);
    if (failed(v)) return v;
    if (out_last && lc->mode_out == cm_appledouble) {
        put_text(lc, "");
        put_text(lc, std::string(text(lc->mode_boundary)) + (out_stream != 0 ? "--" : ""));
        if (out_stream == 0) {
            put_text(lc, "Content-type: " + mac_label(lc));
            if (!name.empty()) put_text(lc, "Content-disposition: attachment; filename=\"" + name + "\"");
            put_text(lc, "Content-transfer-encoding: " + keyword);
            put_text(lc, "");
            vstring none;
            none.length = 0;
            encdec_init(enc, true, static_cast<content_encodings>(enc->encoding),
                        static_cast<encdec_terminators>(enc->terminator), enc->maxlen, &none);
        }
    }
    return DA_REPLY_OK;
}

} // namespace orve::line

int32_t da_service_read_line(void *icontext, bigvstring *line) {
    auto *s = static_cast<da_line_service *>(icontext);
    if (s->service_file == nullptr || !readbigvstring(s->service_file, line, 0)) return DA_REPLY_EOF;
    // The header reader joins the pieces of a line longer than one read; a line that just fills
    // the read loses its line end here, so that it does not come back as an empty line that
    // would end the header.
    return orve::cs_line_goes_on(s->service_file, line) ? HE_RP_LINE_CONTINUES : DA_REPLY_OK;
}

int32_t da_service_write_line(void *icontext, bigvstring *line) {
    auto *s = static_cast<da_line_service *>(icontext);
    if (s->service_file) writebigvstring(s->service_file, line);
    return DA_REPLY_OK;
}

void da_info_action(void *icontext, const vstring *addr) {
    auto *ic = static_cast<da_info_context *>(icontext);
    const int32_t room = static_cast<int32_t>(sizeof ic->info_data.body) - 2 - ic->info_data.length;
    // A routine only ever sees whole addresses: one that does not fit is left out.
    if (ic->info_count >= DA_INFO_SLOTS || addr->length + 1 > room) {
        ++ic->left_out;
        return;
    }
    ic->info_list[ic->info_count - 1] = ic->info_data.body + ic->info_data.length;
    std::memcpy(ic->info_data.body + ic->info_data.length, addr->body,
                static_cast<size_t>(addr->length));
    ic->info_data.length += addr->length;
    ic->info_data.body[ic->info_data.length++] = '\0';
    ++ic->info_count;
}

void da_mailbox_action(const bigvstring *vs, const bigvstringl *vsl, void *dcontext1,
                       da_mailbox_action_routine action, bool percenthack, bool includename) {
    vstring none;
    none.length = 0;
    ap_address_list *list = ap_fixup_parse(vs, vsl, 0, &none, &none, ap_null_fixup);
    if (list == nullptr) return;
    ap_parts_set parts = ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part);
    if (includename) parts |= ap_part(ap_name_part);
    auto process_mailbox = [&](const ap_mailbox *mb) {
        vstring t;
        t.length = 0;
        ap_mailbox_ref_to_vstring(&t, mb, percenthack, parts);
        action(dcontext1, &t);
    };
    for (ap_address_list *a = list; a; a = a->next) {
        if (a->elem == nullptr) continue;
        if (a->elem->kind == ap_mailbox_kind) {
            if (a->elem->u.mbx) process_mailbox(a->elem->u.mbx);
        } else if (a->elem->u.grp) {
            for (ap_mailbox_list *m = a->elem->u.grp->list; m; m = m->next)
                if (m->mbox) process_mailbox(m->mbox);
        }
    }
    ap_dispose_address_list(list);
}

namespace {

// The private directory of the service files: made once per process (again when ORVE_TMP
// names another directory or it has gone), mode 0700, so that no other user can plant a
// file or a link under a name the engine is about to use.
std::mutex service_dir_mutex;
std::string service_dir_parent, service_dir;

bool private_dir(std::string *out) {
    std::lock_guard<std::mutex> g(service_dir_mutex);
    vstring dir;
    std::string parent = "/tmp";
    if (os_get_tailors("ORVE_TMP", &dir) && dir.length > 0) parent.assign(dir.body, static_cast<size_t>(dir.length));
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    struct stat st{};
    if (service_dir.empty() || parent != service_dir_parent || lstat(service_dir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        std::string tmpl = parent + "/orve-services-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        service_dir = tmpl;
        service_dir_parent = parent;
    }
    *out = service_dir;
    return true;
}

[[noreturn]] void service_fail(da_line_context *lc) {
    lc->state = da_line_eof;
    throw line_exit{201};
}

void unlink_name(vstring *name) {
    if (name->length <= 0) return;
    char buf[260];
    unlink(orve::cs_cstr(name, buf, sizeof buf));
}

// Makes a fresh name of the form `form` in the private directory and creates the file.
FILE *create_service_file(da_line_context *lc, const char *form, vstring *name) {
    std::string dir;
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!private_dir(&dir)) {
            err = errno;
            break;
        }
        int32_t subdir = -1, chanpos = 0;
        vstring full;
        os_create_filename(form, &subdir, OS_NAME_TMP_SLASH, &full, &chanpos, false);
        std::string_view f = text(full);
        const size_t slash = f.rfind('/');
        if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
        const std::string path = dir + "/" + std::string(f);
        if (path.size() > 255) {
            err = ENAMETOOLONG;
            break;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST) continue;
            orve::cs_set(name, path.data(), static_cast<int32_t>(path.size()));
            break;
        }
        orve::cs_set(name, path.data(), static_cast<int32_t>(path.size()));
        FILE *fp = fdopen(fd, "w");
        if (fp == nullptr) {
            close(fd);
            unlink(path.c_str());
            err = errno;
            break;
        }
        return fp;
    }
    trace(lc, "  Attempt to create service file %.*s failed, status (%d,%d).\n", name->length,
          name->body, -1, err);
    return nullptr;
}

// A checked close: the part must be whole on disk before a service reads it.
bool close_checked(FILE **f) {
    if (*f == nullptr) return true;
    const bool ok = fflush(*f) == 0 && !ferror(*f);
    const bool closed = fclose(*f) == 0;
    *f = nullptr;
    return ok && closed;
}

void write_info_file(da_line_context *lc, da_line_service *s) {
    FILE *f = create_service_file(lc, "$SERV-INFO$", &s->service_info_name);
    if (f == nullptr) {
        s->service_info_name.length = 0;
        service_fail(lc);
    }
    auto **h = new_store();
    if (lc->envelope_to_text.length > 0)
        he_add_bigvstring_header(&lc->envelope_to_text, he_x_envelope_to, he_x_envelope_to, false,
                                 nullptr, h);
    if (lc->envelope_to_over) {
        // The overflow chain continues the recipients' text.
        bigvstringl *copy = nullptr;
        bigvstring dummy;
        copy_over(&dummy, &lc->envelope_to_text, &copy, lc->envelope_to_over, false, nullptr);
        if (h[he_x_envelope_to]) {
            dispose_bigvstringl_list(&h[he_x_envelope_to]->lover);
            h[he_x_envelope_to]->lover = copy;
        } else {
            dispose_bigvstringl_list(&copy);
        }
    }
    he_add_vstring_header(&lc->envelope_from, he_x_envelope_from, he_x_envelope_from, 0, h);
    FILE *saved = s->service_file;
    s->service_file = f;
    he_write_aligned_header(h, lc->hlinelength, lc->hlineincrement, lc->hlabelalignment, nullptr,
                            lc->context->header_read_options, s,
                            [](void *c, const bigvstring *l) -> rp_replyval {
                                bigvstring copy = *l;
                                return da_service_write_line(c, &copy);
                            });
    s->service_file = saved;
    free_store(h);
    if (!close_checked(&f)) {
        trace(lc, "  Attempt to create service file %.*s failed, status (%d,%d).\n",
              s->service_info_name.length, s->service_info_name.body, -1, errno);
        service_fail(lc);
    }
}

void link_front(da_line_context *lc, da_line_service *s) {
    s->service_next = lc->service_first;
    lc->service_first->service_prev = s;
    lc->service_first = s;
}

void free_record(da_line_context *lc, da_line_service *s) {
    if (s == lc->service_first) {
        lc->service_first = s->service_next;
        if (lc->service_first) lc->service_first->service_prev = nullptr;
    }
    da_dispose_chunk_list(&s->pending_line_first);
    if (s->service_file) fclose(s->service_file);
    free(s);
}

// Moves the lines of service `s` into the sink of the record outside it.
void move_out(da_line_context *lc, da_line_service *s) {
    da_line_service *outer = s->service_next;
    auto put = [&](const bigvstring *line) {
        if (outer->service == DA_SERVICE_NONE || outer == lc->service_last)
            da_write_line(&outer->pending_line_first, &outer->pending_line_last, line);
        else if (outer->service_file)
            writebigvstring(outer->service_file, line);
    };
    if (s->pending_line_first) {
        da_chunk *c = s->pending_line_first;
        int32_t pos = DA_CHUNK_START;
        bigvstring line;
        while (da_read_line(&c, &pos, &line)) put(&line);
        da_dispose_chunk_list(&s->pending_line_first);
        s->pending_line_last = s->pending_line_middle = nullptr;
    }
    if (s->service_input_name.length > 0 && s->service_output_name.length == 0 && s->service_file) {
        bigvstring line;
        while (readbigvstring(s->service_file, &line, 0)) {
            if (line.length > DA_LINE_MAX) line.length = DA_LINE_MAX;
            line.body[line.length++] = '\n';
            put(&line);
        }
    }
}

} // namespace

namespace orve::line {

void new_service(da_line_context *lc, he_line_buffer ***header_final, bool write_outer) {
    trace(lc, "  new_service called.\n");
    if (*header_final == nullptr) *header_final = new_store();
    he_unweave_header(he_content_service, *header_final);
    da_describe *d = lc->describe_list;
    if (d == nullptr) return;
    const he_line_buffer **original = const_cast<const he_line_buffer **>(*header_final);
    vstringl *name = d->new_service_names;
    for (vstringl *cmd = d->new_service_commands; cmd; cmd = cmd->link, name = name ? name->link : nullptr) {
        he_line_buffer **h = *header_final;
        if (h == const_cast<he_line_buffer **>(original) && lc->inner_structured == da_part_message)
            set_field(h, he_mime_version, "1.0");
        he_line_buffer **inner = new_store();
        move_content_fields(h, inner, true);
        if (write_outer) {
            write_header(lc, h);
            if (h != lc->caller_header) {
                da_level *lv = lc->context->level_bottom;
                if (lv->headers == h && !lv->dealloc_headers) {
                    he_dispose_header(h);
                } else {
                    free_store(h);
                }
            } else {
                he_dispose_header(h);
            }
        } else {
            lc->pushed_header = h;
            write_outer = true;
        }
        auto *s = static_cast<da_line_service *>(orve::xcalloc(1, sizeof(da_line_service)));
        s->service = static_cast<int32_t>(reinterpret_cast<intptr_t>(cmd->index));
        link_front(lc, s);
        s->level = lc->context->level_bottom;
        *header_final = inner;
        lc->context->level_bottom->dealloc_headers = true;
        if (s->service == DA_SERVICE_NONE) continue;
        if (name) s->service_name = name->val;
        s->service_command = cmd->val;
        if (s->service == DA_SERVICE_ROUTINE) {
            vstring image, routine;
            image.length = routine.length = 0;
            catelement(&image, 0, '|', &s->service_command);
            catelement(&routine, 1, '|', &s->service_command);
            void *sym = nullptr;
            int stat = 0;
            if (os_find_image_symbol_v(&image, &routine, &sym, &stat) != 1 || sym == nullptr) {
                trace(lc, "  Service call load of image %.*s routine %.*s failed, status %d.\n",
                      image.length, image.body, routine.length, routine.body, stat);
                s->service_name.length = s->service_command.length = 0;
                service_fail(lc);
            }
            s->service_call = reinterpret_cast<decltype(s->service_call)>(sym);
            s->service_name = image;
            s->service_command.length = 0;
        }
        FILE *out = create_service_file(lc, "$SERV-OUT$", &s->service_input_name);
        if (out == nullptr) {
            s->service_input_name.length = 0;
            service_fail(lc);
        }
        // The result file name is reserved by creating it; the service writes it afresh.
        fclose(out);
        unlink_name(&s->service_input_name);
        write_info_file(lc, s);
        s->service_file = create_service_file(lc, "$SERV-IN$", &s->service_output_name);
        if (s->service_file == nullptr) {
            s->service_output_name.length = 0;
            service_fail(lc);
        }
    }
}

void flush_service(da_line_context *lc) {
    for (da_line_service *s = lc->service_first; s && s != lc->service_last; s = s->service_next)
        move_out(lc, s);
}

namespace {

struct mutex_hold {
    bool held = false;
    void lock() {
        os_lock_mutex(&da_service_mutex);
        held = true;
    }
    void unlock() {
        if (held) os_unlock_mutex(&da_service_mutex);
        held = false;
    }
    ~mutex_hold() { unlock(); }
};

void fail_record(da_line_context *lc, da_line_service *s, mutex_hold &m) {
    if (s->service_file) fclose(s->service_file);
    s->service_file = nullptr;
    unlink_name(&s->service_output_name);
    unlink_name(&s->service_input_name);
    unlink_name(&s->service_info_name);
    free_record(lc, s);
    m.unlock();
    service_fail(lc);
}

std::string cstr(const vstring &v) {
    return std::string(text(v));
}

} // namespace

bool dispose_service(da_line_context *lc) {
    da_line_service *s = lc->service_first;
    trace(lc, "Dispose_service called, service = %d\n", s->service);
    flush_service(lc);
    mutex_hold m;
    m.lock();
    if (s->service == DA_SERVICE_COMMAND || s->service == DA_SERVICE_ROUTINE) {
        if (!close_checked(&s->service_file)) {
            trace(lc, "  Service part file %.*s could not be written.\n",
                  s->service_output_name.length, s->service_output_name.body);
            fail_record(lc, s, m);
        }
    }
    if (s->service == DA_SERVICE_COMMAND) {
        const std::string in = "INPUT_FILE=" + cstr(s->service_output_name);
        const std::string out = "OUTPUT_FILE=" + cstr(s->service_input_name);
        const std::string info = "INFO_FILE=" + cstr(s->service_info_name);
        const char *env[] = {in.c_str(), out.c_str(), info.c_str(), nullptr};
        option *opts = nullptr;
        vstring k;
        orve::cs_sets(&k, "INPUT_FILE");
        put_option_string(&opts, &k, &s->service_output_name);
        orve::cs_sets(&k, "OUTPUT_FILE");
        put_option_string(&opts, &k, &s->service_input_name);
        orve::cs_sets(&k, "INFO_FILE");
        put_option_string(&opts, &k, &s->service_info_name);
        vstring absent;
        absent.length = -1;
        vstring command;
        command.length = 0;
        if (lc->pumpvstring)
            lc->pumpvstring(&command, &s->service_command, &opts, nullptr, '\'',
                            MM_PUMP_LITERAL | MM_PUMP_ENVIRONMENT | MM_PUMP_MAPPING | MM_PUMP_OPTIONS,
                            &absent, &absent, &absent, &absent, &absent, &absent, &absent, &absent,
                            &s->service_name, &absent);
        else
            command = s->service_command;
        dispose_options(&opts);
        trace(lc, "  Service command: %.*s\n", command.length, command.body);
        int32_t err = 0;
        const int32_t r = os_exec_command_env(&command, env, &err);
        unlink_name(&s->service_info_name);
        s->service_info_name.length = 0;
        if (r != 0) fail_record(lc, s, m);
    } else if (s->service == DA_SERVICE_ROUTINE) {
        auto *ic = static_cast<da_info_context *>(orve::xcalloc(1, sizeof(da_info_context)));
        ic->info_count = 1;
        da_mailbox_action(&lc->envelope_to_text, lc->envelope_to_over, ic, da_info_action, true, false);
        ic->info_list[ic->info_count - 1] = nullptr;
        if (ic->left_out > 0)
            trace(lc, "  %d envelope addresses left out of the service's list.\n", ic->left_out);
        const std::string a = cstr(s->service_output_name), b = cstr(s->service_input_name),
                          c = cstr(s->service_info_name);
        const int r = s->service_call(a.c_str(), static_cast<int32_t>(a.size()), b.c_str(),
                                      static_cast<int32_t>(b.size()), c.c_str(),
                                      static_cast<int32_t>(c.size()), ic->info_list,
                                      ic->info_count - 1);
        free(ic);
        if (r != 0) fail_record(lc, s, m);
        unlink_name(&s->service_info_name);
        s->service_info_name.length = 0;
    }
    bool merged = false;
    if (s->service == DA_SERVICE_COMMAND || s->service == DA_SERVICE_ROUTINE) {
        da_line_service *target = s->service_next == lc->service_last ? lc->service_last : s;
        char buf[260];
        int fd = open(orve::cs_cstr(&s->service_input_name, buf, sizeof buf),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            unlink_name(&s->service_output_name);
        } else if (errno == ENOENT) {
            // No result file: the part file, rewritten in place, is the result.
            s->service_input_name = s->service_output_name;
            fd = open(orve::cs_cstr(&s->service_input_name, buf, sizeof buf),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        s->service_output_name.length = 0;
        FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (f == nullptr) {
            if (fd >= 0) close(fd);
            fail_record(lc, s, m);
        }
        target->service_file = f;
        if (target != s) {
            target->service_input_name = s->service_input_name;
            s->service_input_name.length = 0;
        }
        lc->service_first = s->service_next;
        lc->service_first->service_prev = nullptr;
        auto **h = new_store();
        int32_t v = he_read_legal_header(h, target, da_service_read_line,
                                         lc->context->header_read_options);
        he_unweave_header(he_x_envelope_from, h);
        he_unweave_header(he_x_envelope_to, h);
        if (failed(v)) {
            free_store(h);
            if (target != s) {
                fclose(target->service_file);
                target->service_file = nullptr;
                unlink_name(&target->service_input_name);
                target->service_input_name.length = 0;
            }
            lc->service_first = s;
            fail_record(lc, s, m);
        }
        if (!service_active(lc) && lc->pushed_header) {
            he_append_header(lc->pushed_header, h);
            lc->pushed_header = nullptr;
            merged = true;
            free_store(h);
        } else {
            v = write_header(lc, h);
            free_store(h);
            if (!failed(v)) put_text(lc, "");
            if (failed(v)) {
                lc->service_first = s;
                fail_record(lc, s, m);
            }
        }
        if (target == s) {
            if (service_active(lc)) {
                bigvstring line;
                while (readbigvstring(s->service_file, &line, 0)) da_convert_line_to_pending(lc, &line);
            }
            fclose(s->service_file);
            s->service_file = nullptr;
            unlink_name(&s->service_input_name);
        }
    } else {
        lc->service_first = s->service_next;
        lc->service_first->service_prev = nullptr;
    }
    da_dispose_chunk_list(&s->pending_line_first);
    if (s->service_file) fclose(s->service_file);
    free(s);
    m.unlock();
    return merged;
}

void release_services(da_line_context *lc) {
    while (lc->service_first && lc->service_first != lc->service_last) {
        da_line_service *s = lc->service_first;
        lc->service_first = s->service_next;
        da_dispose_chunk_list(&s->pending_line_first);
        if (s->service_file) fclose(s->service_file);
        unlink_name(&s->service_input_name);
        unlink_name(&s->service_output_name);
        unlink_name(&s->service_info_name);
        free(s);
    }
    if (da_line_service *b = lc->service_last) {
        b->service_prev = nullptr;
        da_dispose_chunk_list(&b->pending_line_first);
        b->pending_line_last = b->pending_line_middle = nullptr;
        b->pending_line_position = 0;
        if (b->service_file) fclose(b->service_file);
        b->service_file = nullptr;
        unlink_name(&b->service_input_name);
        b->service_input_name.length = 0;
    }
    if (lc->pushed_header) lc->pushed_header = nullptr;
}

} // namespace orve::line
