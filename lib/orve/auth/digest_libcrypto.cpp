/* digest_libcrypto.cpp - the MD4 and SHA-1 entry points over libcrypto's low-level calls.
 *
 * Functions: md4init, md4update, md4final, sha1init, sha1update, sha1final. Each calls the
 * libcrypto function of the same role with the same arguments and adds nothing. The low-level
 * contexts are plain structs (a digest forks by assignment) and need no provider, which an
 * EVP MD4 in the default library context would. This is the one file that asks libcrypto for
 * its deprecated low-level interface.
 */
#define OPENSSL_API_COMPAT 0x10100000L
#include "auth/digest.h"

void md4init(MD4_CTX *mdContext) {
    MD4_Init(mdContext);
}

void md4update(MD4_CTX *mdContext, const unsigned char *inBuf, unsigned int inLen) {
    MD4_Update(mdContext, inBuf, inLen);
}

void md4final(unsigned char digest[16], MD4_CTX *mdContext) {
    MD4_Final(digest, mdContext);
}

void sha1init(SHA_CTX *mdContext) {
    SHA1_Init(mdContext);
}

void sha1update(SHA_CTX *mdContext, const unsigned char *inBuf, unsigned int inLen) {
    SHA1_Update(mdContext, inBuf, inLen);
}

void sha1final(unsigned char digest[20], SHA_CTX *mdContext) {
    SHA1_Final(digest, mdContext);
}
