// The field tables of the signaling messages, for the two sources that write and read them
// (the host's messages and the app's own forms beside them).
#pragma once

#include "messages/record.h"
#include "messages/signaling.h"

namespace messages {

using RR = ReadRule;
using WR = WriteRule;

#define VELMORA_PAYLOAD(Type) VELMORA_RECORD(signaling::msg, "SignalingMessage", Type, false)
#define VELMORA_PAYLOAD_END VELMORA_RECORD_END

VELMORA_PAYLOAD(RegisterHost)
field("device_name", &T::device_name), field("device_id", &T::device_id),
    field("persistent_device_id", &T::persistent_device_id, RR::Required, WR::OmitAbsent),
    field("gamestream_addresses", &T::gamestream_addresses, RR::Default, WR::OmitEmpty),
    field("gamestream_port", &T::gamestream_port, RR::Required, WR::OmitAbsent),
    field("gamestream_cert_sha256", &T::gamestream_cert_sha256, RR::Required, WR::OmitAbsent),
    field("gamestream_udp_candidates", &T::gamestream_udp_candidates, RR::Default, WR::OmitEmpty) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(Registered) field("client_id", &T::client_id),
    secret(field("connection_code", &T::connection_code, RR::Required, WR::NullAbsent)),
    field("device_id", &T::device_id, RR::Required, WR::NullAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(RegisterDevice) field("device_name", &T::device_name),
    field("device_id", &T::device_id, RR::Required, WR::OmitAbsent),
    field("gamestream_addresses", &T::gamestream_addresses, RR::Default, WR::OmitEmpty),
    field("gamestream_port", &T::gamestream_port, RR::Required, WR::OmitAbsent),
    field("gamestream_cert_sha256", &T::gamestream_cert_sha256, RR::Required, WR::OmitAbsent),
    field("gamestream_udp_candidates", &T::gamestream_udp_candidates, RR::Default, WR::OmitEmpty) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(DeviceRegistered) field("client_id", &T::client_id),
    field("device_id", &T::device_id) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(ConnectionRequest) field("viewer_id", &T::viewer_id),
    field("viewer_name", &T::viewer_name), field("codec", &T::codec, RR::Required, WR::NullAbsent),
    field("gamestream_authorized", &T::gamestream_authorized, RR::Default),
    field("gamestream_first", &T::gamestream_first, RR::Default) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(ConnectionResponse) field("viewer_id", &T::viewer_id),
    field("accepted", &T::accepted),
    secret(field("gamestream_launch_token", &T::gamestream_launch_token, RR::Required, WR::OmitAbsent)),
    field("gamestream_expires_at_ms", &T::gamestream_expires_at_ms, RR::Required, WR::OmitAbsent),
    field("gamestream_host_id", &T::gamestream_host_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(ConnectionAccepted) field("host_id", &T::host_id) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(StartWebRtcFallback) field("viewer_id", &T::viewer_id),
    field("reason", &T::reason, RR::Required, WR::NullAbsent), field("codec", &T::codec, RR::Required, WR::NullAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(StartFileTransport) field("viewer_id", &T::viewer_id),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(StartDataTransport) field("viewer_id", &T::viewer_id),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(GameStreamControlRequest) field("target_id", &T::target_id, RR::Required, WR::OmitAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent), field("request_id", &T::request_id),
    field("path", &T::path),
    secret(field("query", &T::query)) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(GameStreamControlResponse) field("target_id", &T::target_id, RR::Required, WR::OmitAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent), field("request_id", &T::request_id),
    field("status_code", &T::status_code),
    field("body", &T::body) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(SdpOffer) field("target_id", &T::target_id),
    field("sdp", &T::sdp), field("connection_id", &T::connection_id, RR::Required, WR::OmitAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(SdpAnswer) field("target_id", &T::target_id, RR::Required, WR::NullAbsent),
    field("sdp", &T::sdp), field("connection_id", &T::connection_id, RR::Required, WR::OmitAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(IceCandidate) field("target_id", &T::target_id, RR::Required, WR::NullAbsent),
    field("candidate", &T::candidate), field("sdp_mid", &T::sdp_mid, RR::Required, WR::OmitAbsent),
    field("sdp_m_line_index", &T::sdp_m_line_index, RR::Required, WR::OmitAbsent),
    field("connection_id", &T::connection_id, RR::Required, WR::OmitAbsent),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(PeerDisconnected) field("peer_id", &T::peer_id),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(RequestLogs) field("request_id", &T::request_id),
    field("upload_url", &T::upload_url), secret(field("upload_token", &T::upload_token)),
    field("from_id", &T::from_id, RR::Required, WR::OmitAbsent) VELMORA_PAYLOAD_END

    VELMORA_PAYLOAD(Error) field("message", &T::message) VELMORA_PAYLOAD_END

#undef VELMORA_PAYLOAD
#undef VELMORA_PAYLOAD_END

}  // namespace messages
