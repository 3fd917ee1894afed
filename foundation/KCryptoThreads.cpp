#include "foundation/KCryptoThreads.h"

// OpenSSL 3 brings its own locking and thread ids; nothing to install.
void CRYPTO_thread_setup() {}
void CRYPTO_thread_cleanup() {}
