#include "drovelkit/raw.h"

#include "base/memory.h"

#include "drovelkit/escape.h"
#include "drovelkit/json_read.h"
#include "drovelkit/reply.h"
#include "drovelkit/timestamp.h"

namespace drovelkit {

using jsonread::KeyIs;
using jsonread::Value;

namespace {

base::Error SampleError(size_t index, std::string_view what) {
  return base::Error::Format("raw sample {}: {}", index, what);
}

// The time of one sample, in whole milliseconds.
bool ReadMillis(Value& v, int64_t& ms) {
  if (v.get_int64().get(ms) == simdjson::SUCCESS) return true;
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) return false;
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  ms = static_cast<int64_t>(d);
  return true;
}

base::Result<void> ReadSample(Value& v, size_t index, RawNumericValue& out) {
  simdjson::ondemand::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) {
    bool is_null = false;
    if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
      return base::Fail(SampleError(index, "has fewer than two elements"));
    }
    return base::Fail(SampleError(index, "is not an array"));
  }
  size_t n = 0;
  for (auto item : arr) {
    Value e;
    if (auto err = item.get(e)) return base::Fail(jsonread::ParseError(err));
    if (n == 0) {
      int64_t ms = 0;
      if (!ReadMillis(e, ms)) return base::Fail(SampleError(index, "time is not a number of milliseconds"));
      out.Time = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
    } else if (n == 1) {
      double d = 0;
      bool is_null = false;
      if (e.get_double().get(d) == simdjson::SUCCESS) {
        out.Value = d;
      } else if (e.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
        out.Value.reset();
      } else {
        return base::Fail(SampleError(index, "value is neither a number nor null"));
      }
    } else {
      break;
    }
    ++n;
  }
  if (n < 2) return base::Fail(SampleError(index, "has fewer than two elements"));
  return {};
}

}  // namespace

base::Result<void> ReadRawNumericValues(simdjson::ondemand::document& doc, std::vector<RawNumericValue>& out) {
  out.clear();
  auto r = jsonread::ReadRootArray(
      doc, "array of arrays", "raw reply", [&](size_t i, Value& e) { return ReadSample(e, i, out.emplace_back()); },
      [&](size_t n) {
        out.reserve(n);
        base::AdviseHugePages(out.data(), n * sizeof(RawNumericValue));
      });
  if (!r) return base::Fail(base::Error::Wrap("failed to deserialize raw numeric response ", std::move(r.error())));
  return {};
}

base::Result<void> ReadQuarnelPutResponse(simdjson::ondemand::document& doc, QuarnelPutResponse& out) {
  out = QuarnelPutResponse{};
  return jsonread::ReadRootObject(doc, "object", "put response", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("errors")) return jsonread::ReadUint64(m, out.Errors, "\"errors\"");
    if (key.Is("misdirected")) return jsonread::ReadUint64(m, out.Misdirected, "\"misdirected\"");
    if (key.Is("records")) return jsonread::ReadUint64(m, out.Records, "\"records\"");
    if (key.Is("updated")) return jsonread::ReadUint64(m, out.Updated, "\"updated\"");
    return {};
  });
}

namespace {

// A path element that lexical cleaning must keep: "." and ".." would be
// taken as steps through the path, so their dots are written escaped.
std::string keepElement(std::string_view element) {
  if (element == "." || element == "..") {
    std::string out;
    for (size_t i = 0; i < element.size(); ++i) out += "%2E";
    return out;
  }
  return std::string(element);
}

}  // namespace

base::Result<std::vector<RawNumericValue>> DrovelClient::ReadRawNumericValuesContext(
    const ContextPtr& ctx, std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
    std::string_view uuid, std::string_view metric, const std::vector<NodePtr>& nodes) {
  NodePtr node = !nodes.empty() && nodes.front() ? nodes.front() : GetActiveNode({FindMetricNodeIDs(uuid, metric)});
  const std::string query =
      EncodeQuery(Values{{"start_ts", {formatTimestamp(start)}}, {"end_ts", {formatTimestamp(end)}}});
  // The check UUID comes from another cluster's reply: it is escaped so that
  // it stays one element of the path.
  const std::string path = JoinPath({"/raw", keepElement(PathEscape(uuid)), keepElement(metric)});
  RequestResult r = DoRequestContext(ctx, node, "GET", path + "?" + query);
  auto body = replyBody(r);
  if (!body) return base::Fail(std::move(body.error()));
  std::vector<RawNumericValue> data;
  auto d = decodeReply(*body, [&](simdjson::ondemand::document& doc) { return ReadRawNumericValues(doc, data); });
  if (!d) return base::Fail(std::move(d.error()));
  return data;
}

base::Result<QuarnelPutResponse> DrovelClient::WriteRawContext(const ContextPtr& ctx, std::string_view data, bool fb,
                                                               uint64_t dataPoints, const std::vector<NodePtr>& nodes) {
  Header headers;
  headers.Set("X-Drovel-Datapoints", std::to_string(dataPoints));
  if (fb) headers.Set("Content-Type", "application/x-velmora-metric-list-flatbuffer");
  RequestResult r = DoRequestContext(ctx, pickNode(nodes), "POST", "/raw", data, headers);
  auto body = replyBody(r);
  if (!body) return base::Fail(std::move(body.error()));
  QuarnelPutResponse resp;
  auto d = decodeReply(*body, [&](simdjson::ondemand::document& doc) { return ReadQuarnelPutResponse(doc, resp); });
  if (!d) return base::Fail(std::move(d.error()));
  return resp;
}

}  // namespace drovelkit
