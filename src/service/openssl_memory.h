#pragma once
// OpenSSL's own copies of secrets: its PKCS#12 code turns a PFX password into its UTF-16 form
// and spreads that over blocks it frees without clearing them (the key derivation's input
// buffer among them), so that a wrong password would stay readable in the freed heap. With
// these memory functions every block OpenSSL frees or moves is wiped first.
namespace zuzudid::service {

// Installs the wiping memory functions. OpenSSL takes them only before its first allocation:
// call it first thing in main. False when it came too late.
bool wipeOpenSslMemoryOnFree();

}  // namespace zuzudid::service
