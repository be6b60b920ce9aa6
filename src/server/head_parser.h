// HeadParser: a request parsed for what holvod reads of it (its method and
// its first Host and Authorization fields) and framed (its body's length
// or chunks, an upgrade), without keeping its other fields: a full request
// parser allocates for every field of every request.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace holvo::server {

class HeadParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  // Once the head is in (is_header_done).
  boost::beast::http::verb Method() const { return method_; }
  const std::optional<std::string>& Host() const { return host_; }
  const std::optional<std::string>& Authorization() const { return authorization_; }

 private:
  void on_request_impl(boost::beast::http::verb method, string_view, string_view, int, error_code&) override {
    method_ = method;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code&) override {
    // The first of each counts, as a lookup of the field would find it.
    // Copied: a folded value is given from a buffer that the next reuses.
    if (name == boost::beast::http::field::host && !host_) host_.emplace(value.data(), value.size());
    if (name == boost::beast::http::field::authorization && !authorization_) {
      authorization_.emplace(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::optional<std::string> host_, authorization_;
};

}  // namespace holvo::server
