"""ctypes binding of libvelmora_native.so for the tests, loaded by name as the app does."""

import ctypes
import os

LIB_NAME = "libvelmora_native.so"

u8p = ctypes.POINTER(ctypes.c_uint8)
i32p = ctypes.POINTER(ctypes.c_int32)

SIGNATURES = {
    "velmora_init": (ctypes.c_int32, []),
    "velmora_version": (ctypes.c_void_p, []),
    "velmora_get_last_error": (ctypes.c_void_p, []),
    "velmora_free_buffer": (None, [ctypes.c_void_p]),
    "velmora_create_decoder": (ctypes.c_int32, [ctypes.c_uint32, ctypes.c_uint32]),
    "velmora_create_decoder_for_codec": (ctypes.c_int32, [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int32]),
    "velmora_decode_frame": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_uint32, i32p]),
    "velmora_destroy_decoder": (None, []),
    "velmora_get_available_decoders": (ctypes.c_uint32, []),
    "velmora_create_encoder": (ctypes.c_int32, [ctypes.c_uint32] * 4),
    "velmora_encode_frame": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_uint32, i32p]),
    "velmora_destroy_encoder": (None, []),
    "velmora_get_available_encoders": (ctypes.c_uint32, []),
    "velmora_start_capture": (ctypes.c_int32, [ctypes.c_uint32] * 3),
    "velmora_get_frame": (ctypes.c_void_p, [i32p]),
    "velmora_stop_capture": (None, []),
    "velmora_inject_key": (None, [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int32]),
    "velmora_inject_mouse_button": (None, [ctypes.c_uint32, ctypes.c_int32]),
    "velmora_inject_mouse_move": (None, [ctypes.c_int32] * 3),
    "velmora_inject_mouse_move_scaled": (None, [ctypes.c_int32] * 2),
    "velmora_inject_mouse_scroll": (None, [ctypes.c_int32]),
    "velmora_inject_text": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32]),
    "velmora_keep_display_active": (None, []),
    "velmora_clear_display_active": (None, []),
    "velmora_set_remote_display_active": (ctypes.c_int32, [ctypes.c_int32]),
    "velmora_is_dwm_enabled": (ctypes.c_int32, []),
    "velmora_force_dwm_flush": (None, []),
    "velmora_force_frame_update": (None, []),
    "velmora_force_cursor_refresh": (None, []),
    "velmora_start_frame_forcing": (ctypes.c_int32, []),
    "velmora_stop_frame_forcing": (None, []),
    "velmora_is_frame_forcing_active": (ctypes.c_int32, []),
    "velmora_keep_host_reachable": (ctypes.c_int32, []),
    "velmora_clear_host_reachable": (ctypes.c_int32, []),
    "velmora_display_is_asleep": (ctypes.c_int32, []),
    "velmora_input_permission_status": (ctypes.c_int32, []),
    "velmora_request_input_permission": (ctypes.c_int32, []),
    "velmora_screen_capture_permission_status": (ctypes.c_int32, []),
    "velmora_request_screen_capture_permission": (ctypes.c_int32, []),
    "velmora_gamestream_audio_initialize": (ctypes.c_int32, []),
    "velmora_gamestream_audio_submit": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "velmora_gamestream_audio_destroy": (None, []),
    "velmora_gamestream_audio_dropped_packets": (ctypes.c_uint64, []),
    "velmora_fec_reconstruct": (ctypes.c_int32, [ctypes.c_size_t] * 3 + [ctypes.c_void_p, ctypes.c_void_p]),
    "velmora_gcm128_decrypt": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]),
    "velmora_service_connect": (ctypes.c_int32, []),
    "velmora_service_disconnect": (None, []),
    "velmora_service_is_connected": (ctypes.c_int32, []),
    "velmora_service_is_capturing": (ctypes.c_int32, []),
    "velmora_service_is_running": (ctypes.c_int32, []),
    "velmora_service_start_capture": (ctypes.c_int32, [ctypes.c_int32, i32p, i32p]),
    "velmora_service_stop_capture": (ctypes.c_int32, []),
    "velmora_service_get_frame": (ctypes.c_void_p, [i32p, i32p, i32p, i32p]),
}


def load():
    lib = ctypes.CDLL(LIB_NAME)
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def take(lib, ptr, n):
    """Copies n bytes from a library buffer and releases it."""
    data = ctypes.string_at(ptr, n) if n > 0 else b""
    lib.velmora_free_buffer(ptr)
    return data


def lib_path():
    return os.path.join(os.environ.get("VELMORA_NATIVE_LIB_DIR", ""), LIB_NAME)
