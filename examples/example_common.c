/* example_common.c - the run directory, the sample message and the final checks shared by the
 * example programs (see example_common.h). */
#define _POSIX_C_SOURCE 200809L

#include "example_common.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifndef ORVE_EXAMPLE_CONFIG
/* Must expand to a string literal, because the code below joins it to "/charset" and "/option.dat"
   at compile time. The default is relative, so it resolves only from the directory that holds
   examples. */
#define ORVE_EXAMPLE_CONFIG "examples/config"
#endif

const char *const FROM = "amy@local.example";
const char *const TO = "bob@relay.example";
/* Also the name of the queue subdirectory that write_tailor creates and queue_empty counts, so the
   three must agree. */
const char *const CHANNEL = "tcp_relay";

/* Success is an odd status, so only the low bit is tested. The 0 or 1 result lets callers chain
   calls with && and stop at the first failure. Callers pass NULL for nq when no enqueue context is
   involved. */
int check(const char *what, int32_t status, const QOVA_nq *nq) {
    if (status & 1) return 1;
    char text[LINE_MAX_ + 1];
    /* Passes in the capacity, one less than the array size, which leaves room for the terminator
       that %s needs. */
    int32_t len = LINE_MAX_;
    QOVAgetErrorText(nq, text, &len);
    fprintf(stderr, "orve_example: %s: %s (%s)\n", what, QOVAerrorToText(status), text);
    return 0;
}

/* Copies `name` from `from` into the run directory. */
static int copy_file(const char *from, const char *dir, const char *name) {
    char in_path[PATH_MAX_], out_path[PATH_MAX_], buf[LINE_MAX_];
    snprintf(in_path, sizeof in_path, "%s/%s", from, name);
    snprintf(out_path, sizeof out_path, "%s/%s", dir, name);
    FILE *in = fopen(in_path, "rb"), *out = fopen(out_path, "wb");
    size_t n;
    /* Both opens are attempted before either is tested, so a missing source still leaves an empty
       output file behind. */
    int ok = in != NULL && out != NULL;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    if (in != NULL) fclose(in);
    /* Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
       copy. */
    if (out != NULL && fclose(out) != 0) ok = 0;
    return ok;
}

/* dir must already exist, since fopen does not create it. The first failure returns 0 and leaves
   the files written so far in place. */
int write_tailor(const char *dir) {
    char path[PATH_MAX_];
    snprintf(path, sizeof path, "%s/orve_tailor", dir);
    FILE *f = fopen(path, "w");
    if (f == NULL) return 0;
    const char *cfg = ORVE_EXAMPLE_CONFIG;
    /* The arguments must follow the order of the placeholders: read-only sample files come from
       cfg, while everything written at run time, including the option file built below, lies under
       dir. */
    fprintf(f,
            "ORVE_CONFIG_FILE=%s/main.cnf\nORVE_OPTION_FILE=%s/option.dat\n"
            "ORVE_ALIAS_FILE=%s/aliases\nORVE_MAPPING_FILE=%s/mappings\n"
            "ORVE_CONVERSION_FILE=%s/conversions\nORVE_SYSTEM_FILTER_FILE=%s/system.filter\n"
            "ORVE_QUEUE=%s/queue/\nORVE_TMP=%s/\nORVE_TABLE=%s/\nORVE_LOG=%s/log/\n"
            "ORVE_PRIMARY_LOG=%s/log/mail.log\nORVE_PRIMARY_CONNECTION_LOG=%s/log/connection.log\n"
            "ORVE_DB_TMP=%s/dbtmp/\n",
            cfg, dir, cfg, cfg, cfg, cfg, dir, dir, dir, dir, dir, dir, dir);
    /* Optional files the sample does not have. */
    fprintf(f,
            "ORVE_GENERAL_DATA=%s/general.txt\nORVE_REVERSE_DATA=%s/reverse.txt\n"
            "ORVE_FORWARD_DATA=%s/forward.txt\nORVE_FRUITS_LIST=%s/fruits\n"
            "ORVE_SECURITY_CONFIG_FILE=%s/security.dat\n",
            dir, dir, dir, dir, dir);
    /* The notification texts installed with the library. */
    fprintf(f, "ORVE_LANG=%s/\n", ORVE_EXAMPLE_LANG);
    /* The character-set tables: the name content file stays in the sample, the others go
       where ORVE_TABLE points. */
    fprintf(f, "ORVE_NAME_CONTENT_FILE=%s/charset/names.txt\n", cfg);
    if (fclose(f) != 0) return 0;
    static const char *const tables[] = {"charnames.txt", "charsubs.txt", "charsets.txt",
                                         "countries.txt", "languages.txt", "charsets_ps.txt"};
    for (size_t i = 0; i < sizeof tables / sizeof tables[0]; i++)
        if (!copy_file(ORVE_EXAMPLE_CONFIG "/charset", dir, tables[i])) return 0;
    /* Has to happen before QOVAinitialize, which callers run after this function. The 1 replaces
       an inherited value, and setenv copies the string, so path can be reused right after. */
    setenv("ORVE_TAILOR", path, 1);
    /* The option file: the sample's options and the directory server (not needed by the sample). */
    snprintf(path, sizeof path, "%s/option.dat", dir);
    FILE *out = fopen(path, "w");
    FILE *in = fopen(ORVE_EXAMPLE_CONFIG "/option.dat", "r");
    if (out == NULL || in == NULL) return 0;
    char line[LINE_MAX_];
    while (fgets(line, sizeof line, in) != NULL) fputs(line, out);
    fclose(in);
    const char *port = getenv("ORVE_EXAMPLE_LDAP_PORT");
    /* These lines are appended after the sample's own options, so the sample file must end in a
       newline or LDAP_HOST would join its last line. */
    fprintf(out, "LDAP_HOST=127.0.0.1\nLDAP_PORT=%s\n", port != NULL ? port : "389");
    if (fclose(out) != 0) return 0;
    snprintf(path, sizeof path, "%s/queue", dir);
    /* The parent comes before its subdirectories. Results are not tested, so directories left in a
       reused run directory are accepted. */
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/queue/%s", dir, CHANNEL);
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/queue/l", dir);
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/log", dir);
    mkdir(path, 0700);
    return 1;
}

int enqueue_body(const char *body) {
    QOVA_nq nq = {0};
    /* The calls run in message order, envelope, recipient, header, body, and && skips the rest
       after a failure. The 10 is the length of "An example" and must change with it. */
    int ok = check("envelope", QOVAstartMessageEnvelope(&nq, "", 0, FROM, (int32_t)strlen(FROM)), &nq) &&
             check("recipient", QOVAaddRecipient(&nq, TO, (int32_t)strlen(TO), NULL, 0), &nq) &&
             check("header", QOVAstartMessageHeader(&nq), &nq) &&
             check("From:", QOVAwriteFrom(&nq, FROM, (int32_t)strlen(FROM)), &nq) &&
             check("Subject:", QOVAwriteSubject(&nq, "An example", 10), &nq) &&
             check("Date:", QOVAwriteDate(&nq), &nq) &&
             check("body", QOVAstartMessageBody(&nq), &nq) &&
             check("text", QOVAwriteText(&nq, body, (int32_t)strlen(body)), &nq) &&
             check("enqueue", QOVAenqueueMessage(&nq), &nq);
    /* Reached on success and failure alike; the zeroed nq keeps this pointer NULL when the chain
       fails before anything was set up. */
    if (nq.really_is_void != NULL) QOVAabortMessage(&nq);
    return ok;
}

int enqueue(void) {
    return enqueue_body("Hello Bob,\n\nthis message went through the queue.\n");
}

/* Prints the records of the message log whose action field is E or D. */
int print_log(const char *dir) {
    char path[PATH_MAX_], line[4 * LINE_MAX_];
    snprintf(path, sizeof path, "%s/log/mail.log", dir);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "orve_example: no message log %s\n", path);
        return 0;
    }
    int e = 0, d = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        /* The action is the first field of one capital letter after the date and the time
         * (channel names are lower case; the second channel is blank in a dequeue record). */
        const char *p = NULL;
        const char *t = line;
        /* Runs of blanks count as one separator. In "DATE TIME tcp_local tcp_relay E 1" the E is
           field 4; in "DATE TIME tcp_relay   D 1" the blank column vanishes and D is field 3.
           Fields 0 and 1 are never taken as the action, and the search gives up after field 7. */
        for (int field = 0; field < 8 && t != NULL && *t != '\0'; ++field) {
            while (*t == ' ') ++t;
            if (field >= 2 && t[0] >= 'A' && t[0] <= 'Z' && t[1] == ' ') {
                p = t;
                break;
            }
            t = strchr(t, ' ');
        }
        /* The first single capital decides, so a record with another action letter is neither
           counted nor printed, even if an E or D follows later. */
        if (p != NULL && (p[0] == 'E' || p[0] == 'D') && p[1] == ' ') {
            e += p[0] == 'E';
            d += p[0] == 'D';
            fputs(line, stdout);
        }
    }
    fclose(f);
    if (e == 0) fprintf(stderr, "orve_example: the message log lacks the E record\n");
    if (d == 0) fprintf(stderr, "orve_example: the message log lacks the D record\n");
    return e > 0 && d > 0;
}

/* A directory that cannot be opened gives 0, the same answer as a queue that still holds files,
   but without the printed count. */
int queue_empty(const char *dir) {
    char path[PATH_MAX_];
    snprintf(path, sizeof path, "%s/queue/%s", dir, CHANNEL);
    DIR *d = opendir(path);
    if (d == NULL) return 0;
    /* Names starting with a dot are not counted, which leaves out the "." and ".." entries that
       readdir returns. */
    int files = 0;
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (e->d_name[0] != '.') ++files;
    closedir(d);
    printf("queue of %s: %d file(s)\n", CHANNEL, files);
    return files == 0;
}

void remove_tree(const char *dir) {
    /* The fixed text takes 9 characters and the terminator one, so 16 extra bytes are enough for a
       dir of up to PATH_MAX_ characters. */
    char cmd[PATH_MAX_ + 16];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) fprintf(stderr, "orve_example: could not remove %s\n", dir);
}

