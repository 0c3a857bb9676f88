// What the connections of one TLS setting share for the life of the process:
// the trusted authorities and the client certificate, each read once, and
// the TLS sessions those connections resume.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/error.h"
#include "drovelkit/tls_files.h"

struct ssl_ctx_st;
struct x509_store_st;

namespace drovelkit {

struct ClientCertificate;

// A new connection's TLS context gets the store and the certificate built
// here instead of files that curl would read again for every connection.
// Nothing of the checks changes: the peer is still verified against the
// same authorities, and its name is still checked by curl.
class TLSMaterial {
 public:
  // The material of `tls`: one object per distinct setting, made at the first
  // call and never freed (handles of ended requests stay attached to its
  // share until their threads end).
  static TLSMaterial& For(const TLSFiles& tls);

  TLSMaterial(const TLSMaterial&) = delete;
  TLSMaterial& operator=(const TLSMaterial&) = delete;

  const TLSFiles& files() const { return files_; }

  // Reads the client certificate, the chain after it and its key, once; a
  // later call returns at once. Fails naming the file: a certificate without
  // its key, a key that does not match it, a file that holds something else.
  // No setting without a certificate file fails.
  base::Result<void> LoadClientCertificate();

  // Gives a new connection's context the store and the client certificate,
  // loading them first if needed. Called by curl for each new connection.
  base::Result<void> Install(ssl_ctx_st* ctx);

  // TLS sessions and resolved names, shared by every connection made with
  // this setting and by no other: a session verified under one set of
  // authorities is never offered under another.
  CURLSH* Share() const { return share_; }

  // How often this setting's files were read: the store built and the
  // client certificate parsed, each counted once per reading.
  int64_t Loads() const { return loads_.load(); }

 private:
  explicit TLSMaterial(TLSFiles files);
  // Builds the store of trusted authorities once: the CA file's, or without
  // one, the system's, from the bundle and directory curl itself would read.
  // Fails in curl's words ("error setting certificate file: <path>").
  base::Result<void> LoadTrust();
  std::mutex& shareLock(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return shareLocks_[i < CURL_LOCK_DATA_LAST ? i : 0];
  }

  const TLSFiles files_;
  CURLSH* share_ = nullptr;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];

  std::mutex mu_;  // guards the two below while they are built
  x509_store_st* store_ = nullptr;
  std::unique_ptr<ClientCertificate> cert_;
  std::atomic<bool> storeReady_{false};
  std::atomic<bool> certReady_{false};
  std::atomic<int64_t> loads_{0};
};

}  // namespace drovelkit
