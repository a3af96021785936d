/* sasl_workplace.h - SASL for tests: a server root whose lib/sasl links the Debian plug-ins
 * that the tests use, a sasldb made by saslpasswd2, a configuration store that points the
 * SASL options at them, and one start-up per process.
 *
 *   sasl_server_root()          the process-wide server root (removed at exit)
 *   sasl_store_text(db, extra)  store lines: server root, sasldb path, auxprop checking,
 *                               the mechanism list, the default realm "example.test"
 *   open_sasl_store(path)       (re)opens the configuration store from that file
 *   add_sasl_user(db, user, password)          saslpasswd2 -c -p -f db -u example.test
 *   add_sasl_property(db, user, name, value)   one more property, through db5.3_load
 *   start_sasl_server()         qova_sasl_init_ctx("orvetest", ...) once per process; its result
 *
 * The application name is the tests' own, so that no system SASL configuration file applies.
 */
#ifndef ORVE_TEST_SASL_WORKPLACE_H
#define ORVE_TEST_SASL_WORKPLACE_H

#include "sasl/sasl_glue.h"
#include "os/configmsg.h"
#include "platform/configstore.h"
#include "support/orve_test.h"
#include "support/peer_process.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orve_test {

constexpr const char *SASL_APP = "orvetest";
constexpr const char *SASL_REALM = "example.test";
constexpr const char *DEBIAN_SASL_PLUGINS = "/usr/lib/x86_64-linux-gnu/sasl2";

inline const std::string &sasl_server_root() {
    struct root {
        std::string path;
        root() {
            char t[] = "/tmp/orve_sasl_root_XXXXXX";
            path = mkdtemp(t) != nullptr ? t : "/tmp";
            std::filesystem::create_directories(path + "/lib/sasl");
            for (const char *p : {"libplain.so", "liblogin.so", "libcrammd5.so", "libsasldb.so"})
                symlink((std::string(DEBIAN_SASL_PLUGINS) + "/" + p).c_str(), (path + "/lib/sasl/" + p).c_str());
        }
        ~root() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static root r;
    return r.path;
}

inline bool sasl_plugins_present() {
    return access((std::string(DEBIAN_SASL_PLUGINS) + "/libplain.so").c_str(), R_OK) == 0 &&
           access((std::string(DEBIAN_SASL_PLUGINS) + "/libsasldb.so").c_str(), R_OK) == 0;
}

inline std::string sasl_store_text(const std::string &db, const std::string &extra = "",
                                   const std::string &mechs = "PLAIN LOGIN CRAM-MD5 EXTERNAL") {
    return "local.serverroot = " + sasl_server_root() + "\n" + "sasl.default.sasldb_path = " + db + "\n" +
           "sasl.default.pwcheck_method = auxprop\n" + "sasl.default.auxprop_plugin = sasldb\n" +
           (mechs.empty() ? "" : "sasl.default.mech_list = " + mechs + "\n") +
           "service.defaultdomain = " + SASL_REALM + "\n" + extra;
}

inline void open_sasl_store(const std::string &path) {
    wqx_free_configmsg();
    config_store_set_file(path.c_str());
    configmsg_init_default();
    configmsg_initialized = 1; // the library's own opening would read the tailor's file again
}

inline bool add_sasl_user(const std::string &db, const std::string &user, const std::string &password) {
    write_file(db + ".pw", password);
    const std::string cmd = "saslpasswd2 -c -p -f '" + db + "' -a " + SASL_APP + " -u " + SASL_REALM + " " + user +
                            " < '" + db + ".pw' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

inline bool add_sasl_property(const std::string &db, const std::string &user, const std::string &name,
                              const std::string &value) {
    write_file(db + ".load", user + "\\00" + SASL_REALM + "\\00" + name + "\n" + value + "\n");
    const std::string cmd = "db5.3_load -T -t hash -f '" + db + ".load' '" + db + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

inline int start_sasl_server() {
    static int token = 0;
    sasl_server_root();
    return qova_sasl_init_ctx(SASL_APP, &token, &token);
}

} // namespace orve_test

#endif
