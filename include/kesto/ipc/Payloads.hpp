#pragma once

// The payload records of the message catalogue. Each record only declares its fields; reading
// and writing follow the coding rules of JSONCoding.hpp, and fail as they do: DecodeError,
// EncodeError.

#include <kesto/ipc/JSONCoding.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kesto::ipc {

/// Header names mapped to their values. The order of names carries no meaning; a sorted map
/// makes the written text the same for equal values.
using Headers = std::map<std::string, std::string>;

/// Payload of "download.new": a download handed over with the details of its request.
struct DownloadNewPayload {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> referrer;
  std::optional<std::string> userAgent;
  std::optional<std::string> cookies;
  std::optional<Headers> headers;
  std::optional<std::int64_t> fileSize;
  std::optional<std::string> source;
  std::optional<std::string> method;
  std::optional<std::string> body;
  std::optional<std::string> pageTitle;
  std::optional<std::string> pageUrl;
  std::optional<std::string> browser;

  DownloadNewPayload(std::string url_, std::optional<std::string> filename_, std::optional<std::string> referrer_,
                     std::optional<std::string> userAgent_, std::optional<std::string> cookies_,
                     std::optional<Headers> headers_, std::optional<std::int64_t> fileSize_,
                     std::optional<std::string> source_, std::optional<std::string> method_,
                     std::optional<std::string> body_, std::optional<std::string> pageTitle_,
                     std::optional<std::string> pageUrl_, std::optional<std::string> browser_)
      : url(std::move(url_)), filename(std::move(filename_)), referrer(std::move(referrer_)),
        userAgent(std::move(userAgent_)), cookies(std::move(cookies_)), headers(std::move(headers_)),
        fileSize(fileSize_), source(std::move(source_)), method(std::move(method_)), body(std::move(body_)),
        pageTitle(std::move(pageTitle_)), pageUrl(std::move(pageUrl_)), browser(std::move(browser_)) {}

  static constexpr auto fields() {
    using R = DownloadNewPayload;
    return std::tuple{field("url", &R::url),
                      field("filename", &R::filename),
                      field("referrer", &R::referrer),
                      field("userAgent", &R::userAgent),
                      field("cookies", &R::cookies),
                      field("headers", &R::headers),
                      field("fileSize", &R::fileSize),
                      field("source", &R::source),
                      field("method", &R::method),
                      field("body", &R::body),
                      field("pageTitle", &R::pageTitle),
                      field("pageUrl", &R::pageUrl),
                      field("browser", &R::browser)};
  }
  friend bool operator==(const DownloadNewPayload&, const DownloadNewPayload&) = default;
};

/// Payload of "download.accepted".
struct DownloadAcceptedPayload {
  std::string downloadId;

  explicit DownloadAcceptedPayload(std::string downloadId_) : downloadId(std::move(downloadId_)) {}

  static constexpr auto fields() { return std::tuple{field("downloadId", &DownloadAcceptedPayload::downloadId)}; }
  friend bool operator==(const DownloadAcceptedPayload&, const DownloadAcceptedPayload&) = default;
};

/// Payload of "download.rejected".
struct DownloadRejectedPayload {
  std::string reason;

  explicit DownloadRejectedPayload(std::string reason_) : reason(std::move(reason_)) {}

  static constexpr auto fields() { return std::tuple{field("reason", &DownloadRejectedPayload::reason)}; }
  friend bool operator==(const DownloadRejectedPayload&, const DownloadRejectedPayload&) = default;
};

/// Payload of "media.resolve": a media URL whose qualities the application is to find.
struct MediaResolvePayload {
  std::string url;
  std::optional<std::string> cookies;

  MediaResolvePayload(std::string url_, std::optional<std::string> cookies_)
      : url(std::move(url_)), cookies(std::move(cookies_)) {}

  static constexpr auto fields() {
    return std::tuple{field("url", &MediaResolvePayload::url), field("cookies", &MediaResolvePayload::cookies)};
  }
  friend bool operator==(const MediaResolvePayload&, const MediaResolvePayload&) = default;
};

/// One quality of a media item; the element of MediaQualitiesPayload::qualities.
struct MediaQualityInfo {
  std::string id;
  std::string label;
  std::string selector;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> approxBytes;
  std::optional<std::string> container;
  std::optional<std::string> detail;

  MediaQualityInfo(std::string id_, std::string label_, std::string selector_, std::optional<std::int64_t> height_,
                   std::optional<std::int64_t> approxBytes_, std::optional<std::string> container_,
                   std::optional<std::string> detail_)
      : id(std::move(id_)), label(std::move(label_)), selector(std::move(selector_)), height(height_),
        approxBytes(approxBytes_), container(std::move(container_)), detail(std::move(detail_)) {}

  static constexpr auto fields() {
    using R = MediaQualityInfo;
    return std::tuple{field("id", &R::id),
                      field("label", &R::label),
                      field("selector", &R::selector),
                      field("height", &R::height),
                      field("approxBytes", &R::approxBytes),
                      field("container", &R::container),
                      field("detail", &R::detail)};
  }
  friend bool operator==(const MediaQualityInfo&, const MediaQualityInfo&) = default;
};

/// Payload of "media.qualities": the qualities offered for one media item, in order.
struct MediaQualitiesPayload {
  std::string title;
  std::vector<MediaQualityInfo> qualities;

  MediaQualitiesPayload(std::string title_, std::vector<MediaQualityInfo> qualities_)
      : title(std::move(title_)), qualities(std::move(qualities_)) {}

  static constexpr auto fields() {
    return std::tuple{field("title", &MediaQualitiesPayload::title),
                      field("qualities", &MediaQualitiesPayload::qualities)};
  }
  friend bool operator==(const MediaQualitiesPayload&, const MediaQualitiesPayload&) = default;
};

/// Payload of "media.download": the download of one chosen quality.
struct MediaDownloadPayload {
  std::string url;
  std::string id;
  std::string label;
  std::string selector;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> approxBytes;
  std::optional<std::string> title;
  std::optional<std::string> container;

  MediaDownloadPayload(std::string url_, std::string id_, std::string label_, std::string selector_,
                       std::optional<std::int64_t> height_, std::optional<std::int64_t> approxBytes_,
                       std::optional<std::string> title_, std::optional<std::string> container_)
      : url(std::move(url_)), id(std::move(id_)), label(std::move(label_)), selector(std::move(selector_)),
        height(height_), approxBytes(approxBytes_), title(std::move(title_)), container(std::move(container_)) {}

  static constexpr auto fields() {
    using R = MediaDownloadPayload;
    return std::tuple{field("url", &R::url),       field("id", &R::id),
                      field("label", &R::label),   field("selector", &R::selector),
                      field("height", &R::height), field("approxBytes", &R::approxBytes),
                      field("title", &R::title),   field("container", &R::container)};
  }
  friend bool operator==(const MediaDownloadPayload&, const MediaDownloadPayload&) = default;
};

/// Payload of "probe.prefetch": a URL to probe with the details of its request.
struct ProbePrefetchPayload {
  std::string url;
  std::optional<std::string> referrer;
  std::optional<std::string> userAgent;
  std::optional<std::string> cookies;
  std::optional<Headers> headers;

  ProbePrefetchPayload(std::string url_, std::optional<std::string> referrer_, std::optional<std::string> userAgent_,
                       std::optional<std::string> cookies_, std::optional<Headers> headers_)
      : url(std::move(url_)), referrer(std::move(referrer_)), userAgent(std::move(userAgent_)),
        cookies(std::move(cookies_)), headers(std::move(headers_)) {}

  static constexpr auto fields() {
    using R = ProbePrefetchPayload;
    return std::tuple{field("url", &R::url), field("referrer", &R::referrer), field("userAgent", &R::userAgent),
                      field("cookies", &R::cookies), field("headers", &R::headers)};
  }
  friend bool operator==(const ProbePrefetchPayload&, const ProbePrefetchPayload&) = default;
};

/// Payload of "pong": who answered the ping.
struct PongPayload {
  std::string app;
  std::string version;
  std::optional<std::string> extensionVersion;

  PongPayload(std::string app_, std::string version_, std::optional<std::string> extensionVersion_)
      : app(std::move(app_)), version(std::move(version_)), extensionVersion(std::move(extensionVersion_)) {}

  static constexpr auto fields() {
    return std::tuple{field("app", &PongPayload::app), field("version", &PongPayload::version),
                      field("extensionVersion", &PongPayload::extensionVersion)};
  }
  friend bool operator==(const PongPayload&, const PongPayload&) = default;
};

} // namespace kesto::ipc
