// SPDX-License-Identifier: Apache-2.0
// Windows::Web::Http: HTTP requests (HttpClient) with string content.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Requests
// go over the network through libcurl (http and https only, redirects
// followed, TLS verified, proxies as the environment names them), or, when the
// test controls switch to the scripted transport (shim::scriptHttp), are
// answered from the test's script without any network. Either way PostAsync and
// GetAsync return at once and their operations finish on other threads once
// the whole response has been read; completion handlers run on thread-pool
// threads.
#pragma once

#include <cstdint>
#include <string>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"
#include "shim/Windows.Storage.Streams.h"

namespace Windows::Web::Http {

// Any HTTP status code; the named values are the ones the rim and tests use.
enum class HttpStatusCode : int {
    None = 0,
    Ok = 200,
    NotFound = 404,
    InternalServerError = 500,
};

// Progress reports are not modelled; the type exists for the operation types.
struct HttpProgress {
    std::uint64_t BytesSent = 0;
    std::uint64_t BytesReceived = 0;
};

using BodyOperation =
    Windows::Foundation::IAsyncOperationWithProgress<Platform::Ref<Platform::String>,
                                                     std::uint64_t>;

class IHttpContent : public virtual Platform::Object {
  public:
    // The content decoded as UTF-8 (each ill-formed sequence becomes U+FFFD).
    virtual Platform::Ref<BodyOperation> ReadAsStringAsync() = 0;
};

// Text to send. Only the UTF-8 encoding is modelled (others raise
// NotImplementedException). The Content-Type header is mediaType (default
// "text/plain") with "; charset=utf-8" appended.
class HttpStringContent final : public IHttpContent {
  public:
    explicit HttpStringContent(Platform::Ref<Platform::String> content);
    HttpStringContent(Platform::Ref<Platform::String> content,
                      Windows::Storage::Streams::UnicodeEncoding encoding);
    HttpStringContent(Platform::Ref<Platform::String> content,
                      Windows::Storage::Streams::UnicodeEncoding encoding,
                      Platform::Ref<Platform::String> mediaType);

    Platform::Ref<BodyOperation> ReadAsStringAsync() override;

    // Stand-in: the encoded body and the Content-Type header value.
    const std::string& encodedBody() const { return body_; }
    const std::string& contentTypeHeader() const { return contentType_; }

  private:
    std::string body_;
    std::string contentType_;
};

class HttpResponseMessage final : public virtual Platform::Object {
  public:
    HttpResponseMessage(HttpStatusCode status, Platform::Ref<IHttpContent> content)
        : status_(status), content_(std::move(content)) {}

    HttpStatusCode StatusCode() { return status_; }
    bool IsSuccessStatusCode() {
        return static_cast<int>(status_) >= 200 && static_cast<int>(status_) <= 299;
    }
    Platform::Ref<IHttpContent> Content() { return content_; }

  private:
    const HttpStatusCode status_;
    const Platform::Ref<IHttpContent> content_;
};

using ResponseOperation =
    Windows::Foundation::IAsyncOperationWithProgress<Platform::Ref<HttpResponseMessage>,
                                                     HttpProgress>;

// Sends requests. A response of any status code completes the operation; a
// failure before the response was read (connection, name resolution, TLS, a
// reset, the stack's own time limit of 60 s) ends it in Error with one of the
// WININET_E_ codes (shim/Win32.h). Cancel aborts the request. Any thread.
class HttpClient final : public Platform::IDisposable {
  public:
    HttpClient();

    // A null uri raises InvalidArgumentException, and so does a scheme other
    // than http and https. Only HttpStringContent is sent (other content
    // raises NotImplementedException); null content sends an empty body.
    Platform::Ref<ResponseOperation> PostAsync(Platform::Ref<Windows::Foundation::Uri> uri,
                                               Platform::Ref<IHttpContent> content);
    Platform::Ref<ResponseOperation> GetAsync(Platform::Ref<Windows::Foundation::Uri> uri);

    // Later requests raise ObjectDisposedException; requests already started
    // go on.
    void Close() override;

  private:
    Platform::Ref<ResponseOperation> send(bool post, Platform::Ref<Windows::Foundation::Uri> uri,
                                          Platform::Ref<IHttpContent> content);

    std::mutex lock_;
    bool closed_ = false;  // guarded by lock_
};

}  // namespace Windows::Web::Http
