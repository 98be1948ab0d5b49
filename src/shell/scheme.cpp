// The `app://` scheme: the application's own origin and the embedded files served under it.

#include "shell/app_impl.hpp"

namespace vessiq::shell {

// The character after the origin must end the host part; otherwise a longer host name that merely
// begins with the origin would match. The bare origin with nothing after it does not count.
bool is_app_origin(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
         (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#');
}

Result<std::string> app_url(std::string_view url) {
  // Text with "://" anywhere in it, even in a query, is treated as absolute and must lie in the
  // application's origin. Anything else is placed under that origin: "a.html" becomes "/a.html"
  // there, and an empty string becomes "/".
  if (url.find("://") != std::string_view::npos || url.starts_with("//")) {
    if (is_app_origin(url))
      return std::string(url);
    return fail("only pages of the application may be opened, not {}", url);
  }
  std::string out(kOrigin);
  if (!url.starts_with('/'))
    out += '/';
  out += url;
  return out;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Parsing separates the path from the query and fragment and decodes percent escapes, so the
  // file lookup sees the plain path.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  auto finish_error = [&](GIOErrorEnum code, const std::string& text) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  if (parsed == nullptr || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
    if (parsed != nullptr)
      g_uri_unref(parsed);
    finish_error(G_IO_ERROR_PERMISSION_DENIED, std::string("refused ") + uri);
    return;
  }
  // Copied because the text belongs to `parsed`, which is released on the next line.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty())
    path = "/";
  const EmbeddedFile* file = resolve_file(impl->context.assets, path);
  if (file == nullptr) {
    finish_error(G_IO_ERROR_NOT_FOUND, "not found: " + path);
    return;
  }
  auto bytes = decompress(*file);
  if (!bytes) {
    log::error(kTarget, "Failed to serve {}: {}", file->path, bytes.error());
    finish_error(G_IO_ERROR_FAILED, bytes.error().message());
    return;
  }
  std::string mime(mime_type(file->path));
  // g_bytes_new copies the data, so the stream stays readable after `bytes` is destroyed at the
  // end of this function.
  GBytes* gbytes = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, so they are not released here. The response,
  // stream and bytes are reference counted, and the calls below give up only this function's
  // references.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

}  // namespace vessiq::shell
