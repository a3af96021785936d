/* orve_example.cpp - a small caller of liborve: prints the library's version texts and the
 * service banner it would greet SMTP clients with.
 */
#include <orve/orve_version.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    shortvstring ident, date;
    image_info(&ident, &date);
    std::printf("liborve %s\n", version());
    std::printf("image:  %.*s, built %.*s\n", ident.length, ident.body, date.length, date.body);
    char banner[ORVE_BANNER_MAX + 1];
    const char *tmpl = argc > 1 ? argv[1] : nullptr;
    std::printf("banner: %s\n", generate_banner(banner, tmpl, host, "ESMTP"));
    return 0;
}
