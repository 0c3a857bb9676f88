#include "drovelkit/observer.h"

namespace drovelkit {

std::string_view EndpointTemplate(Endpoint e) {
  switch (e) {
    case Endpoint::Stats:
      return "/stats.json";
    case Endpoint::State:
      return "/state";
    case Endpoint::Topology:
      return "/topology/xml/{topology}";
    case Endpoint::Locate:
      return "/locate/xml/{uuid}/{metric}";
    case Endpoint::FindTags:
      return "/find/{account}/tags";
    case Endpoint::ReadRaw:
      return "/raw/{uuid}/{metric}";
    case Endpoint::WriteRaw:
      return "/raw";
    case Endpoint::RebuildActivity:
      return "/surrogate/activity_rebuild";
    case Endpoint::ReadText:
      return "/raw/text/{uuid}/{metric}";
    case Endpoint::ReadNNT:
      return "/raw/{period}/{uuid}/{metric}";
    case Endpoint::ReadNNTBS:
      return "/nntbs/{period}/{uuid}/{metric}";
    case Endpoint::WriteNNTBS:
      return "/nntbs";
    case Endpoint::Other:
      break;
  }
  return "other";
}

std::string_view AttemptOutcomeLabel(AttemptOutcome o) {
  switch (o) {
    case AttemptOutcome::Success:
      return "success";
    case AttemptOutcome::ErrorStatus:
      return "error_status";
    case AttemptOutcome::TransportError:
      break;
  }
  return "transport_error";
}

}  // namespace drovelkit
