#pragma once
// Start-up and clean-up steps for the cryptographic library's thread safety.
// The library locks by itself, so both only keep the process's start-up order;
// each may be called any number of times.

void CRYPTO_thread_setup();
void CRYPTO_thread_cleanup();
