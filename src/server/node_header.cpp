#include "server/node_header.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <cstdint>

#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A field grows by at most this much per read.
constexpr std::size_t kStep = 16 * 1024;

void appendLength(std::string& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
}

asio::awaitable<util::Error> readExactly(conn::Conn& c, char* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    conn::IoResult r = co_await c.Read(asio::buffer(into + done, length - done));
    done += r.n;
    if (r.ec && done < length) {
      co_return util::Error(r.ec == asio::error::eof ? std::string("unexpected EOF") : r.ec.message());
    }
  }
  co_return util::Error{};
}

// A length, then that many bytes; a length over bound is refused unread.
asio::awaitable<util::Result<std::string>> readField(conn::Conn& c, std::size_t bound, const char* what) {
  unsigned char prefix[4];
  if (util::Error err = co_await readExactly(c, reinterpret_cast<char*>(prefix), sizeof prefix)) {
    co_return util::Result<std::string>{{}, std::move(err)};
  }
  std::size_t length = 0;
  for (unsigned char byte : prefix) length = (length << 8) | byte;
  if (length > bound) {
    co_return util::Result<std::string>{{}, util::Errorf("%s of %d bytes: at most %d", what, length, bound)};
  }
  std::string field;
  while (field.size() < length) {
    std::size_t had = field.size();
    field.resize(had + std::min(kStep, length - had));
    if (util::Error err = co_await readExactly(c, field.data() + had, field.size() - had)) {
      co_return util::Result<std::string>{{}, std::move(err)};
    }
  }
  co_return util::Result<std::string>{std::move(field), {}};
}

std::string textMember(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->as_string());
}

}  // namespace

std::string EncodeNodeHeader(const ForwardedVisitor& visitor) {
  std::string fields = json::serialize(json::object{
      {"Protocol", visitor.protocol}, {"Url", visitor.url}, {"VisitorAddr", visitor.visitorAddr}});
  std::string out;
  out.reserve(8 + fields.size() + visitor.alreadyRead.size());
  appendLength(out, fields.size());
  out += fields;
  appendLength(out, visitor.alreadyRead.size());
  out += visitor.alreadyRead;
  return out;
}

asio::awaitable<util::Result<ForwardedVisitor>> ReadNodeHeader(conn::Conn& link, std::size_t maxFields,
                                                               std::size_t maxAlreadyRead) {
  using Out = util::Result<ForwardedVisitor>;
  util::Result<std::string> fields = co_await readField(link, maxFields, "A node header");
  if (fields.err) co_return Out{{}, std::move(fields.err)};
  boost::system::error_code ec;
  json::value parsed = json::parse(fields.value, ec);
  if (ec || !parsed.is_object()) co_return Out{{}, util::Error("A node header that is not a JSON object")};
  ForwardedVisitor visitor;
  visitor.protocol = textMember(parsed.as_object(), "Protocol");
  visitor.url = textMember(parsed.as_object(), "Url");
  visitor.visitorAddr = textMember(parsed.as_object(), "VisitorAddr");
  if (visitor.protocol != "http" && visitor.protocol != "https" && visitor.protocol != "tcp") {
    co_return Out{{}, util::Errorf("A node header for protocol %q", visitor.protocol)};
  }
  util::Result<std::string> read = co_await readField(link, maxAlreadyRead, "A forwarded head");
  if (read.err) co_return Out{{}, std::move(read.err)};
  visitor.alreadyRead = std::move(read.value);
  co_return Out{std::move(visitor), {}};
}

asio::awaitable<util::Error> ReadNodeLinkVersion(conn::Conn& link) {
  char version = 0;
  if (util::Error err = co_await readExactly(link, &version, 1)) co_return err;
  if (static_cast<unsigned char>(version) != kNodeLinkVersion) {
    co_return util::Errorf("A node link of version %d: this node speaks %d", static_cast<int>(version),
                           static_cast<int>(kNodeLinkVersion));
  }
  co_return util::Error{};
}

}  // namespace holvo::server
