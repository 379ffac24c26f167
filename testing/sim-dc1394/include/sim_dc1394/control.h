/*
 * Control interface of the simulated libdc1394 (library target `sim_dc1394`).
 *
 * The simulated library exports the libdc1394 camera functions (context,
 * enumeration, cameras, video modes, Format_7, features, external trigger,
 * transmission and DMA capture) with the structures of the real
 * <dc1394/dc1394.h>. A test links `sim_dc1394` before anything that links the
 * real libdc1394, so the camera functions resolve here while the image
 * routines (dc1394_bayer_decoding_8bit and the other conversions) still come
 * from the real library.
 *
 * Tests drive it through the functions below. Every function is thread-safe.
 * Numeric arguments named coding, filter, mode, feature, status and so on take
 * libdc1394's own enumeration values (DC1394_COLOR_CODING_MONO8 = 352,
 * DC1394_FEATURE_SHUTTER = 423, DC1394_FAILURE = -1, ...), written here as
 * plain integers so that this header does not need <dc1394/dc1394.h>.
 *
 * Without any control call the library configures itself from the
 * ORVALE_SIM_* environment variables (see README.md) on first use.
 */
#ifndef SIM_DC1394_CONTROL_H
#define SIM_DC1394_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An injected status with this value makes the call report DC1394_SUCCESS
 * while handing back no object: dc1394_camera_enumerate leaves the list NULL,
 * dc1394_capture_dequeue leaves the frame NULL, dc1394_new and
 * dc1394_camera_new return NULL. Other functions just succeed without effect
 * (their output arguments are left untouched). */
#define SIM_DC1394_SUCCESS_WITHOUT_RESULT 1

/* Results of sim_dc1394_push_frame. */
#define SIM_DC1394_FRAME_QUEUED 0        /* stored in a free buffer, descriptor readable */
#define SIM_DC1394_FRAME_DROPPED 1       /* every buffer was filled or held: frame lost */
#define SIM_DC1394_NO_SUCH_CAMERA (-1)   /* index out of range */
#define SIM_DC1394_CAPTURE_NOT_SET (-2)  /* no capture is set up on the camera */
#define SIM_DC1394_TRANSMISSION_OFF (-3) /* capture set up but isochronous transmission off */
#define SIM_DC1394_WRONG_FRAME_SIZE (-4) /* size differs from the capture's image bytes */

/* One camera feature (DC1394_FEATURE_BRIGHTNESS 416 .. DC1394_FEATURE_CAPTURE_QUALITY 437). */
typedef struct sim_dc1394_feature {
    uint32_t id;        /* feature id, e.g. 423 SHUTTER, 424 GAIN, 428 TRIGGER */
    int available;      /* 0: every call on the feature fails with DC1394_FUNCTION_NOT_SUPPORTED */
    uint32_t value;     /* register value (dc1394_feature_get_value) */
    uint32_t min, max;  /* boundaries (dc1394_feature_get_boundaries) */
    uint32_t mode;      /* current mode: 736 MANUAL, 737 AUTO, 738 ONE_PUSH_AUTO */
    uint32_t num_modes; /* supported modes listed in modes[], at most 3 */
    uint32_t modes[3];
    int on_off_capable;   /* dc1394_feature_is_switchable */
    int is_on;            /* power switch: DC1394_OFF 0 / DC1394_ON 1 */
    int absolute_capable; /* dc1394_feature_has_absolute_control */
    int abs_control;      /* absolute control switch */
    float abs_value, abs_min, abs_max;
} sim_dc1394_feature;

/* External trigger settings (the TRIGGER feature's power is its is_on). */
typedef struct sim_dc1394_trigger {
    uint32_t mode;     /* DC1394_TRIGGER_MODE_0 384 .. DC1394_TRIGGER_MODE_15 391 */
    uint32_t source;   /* DC1394_TRIGGER_SOURCE_0 576 .. SOFTWARE 580 */
    uint32_t polarity; /* DC1394_TRIGGER_ACTIVE_LOW 704 / ACTIVE_HIGH 705 */
    int polarity_capable;
} sim_dc1394_trigger;

/* Description of one simulated camera. Fill it with sim_dc1394_camera_init
 * first, then change what the test needs. */
typedef struct sim_dc1394_camera {
    uint64_t guid;
    uint16_t unit;
    const char* vendor;             /* copied; NULL leaves dc1394camera_t::vendor NULL */
    const char* model;              /* copied; NULL leaves dc1394camera_t::model NULL */
    uint32_t max_width, max_height; /* Format_7 sensor size; the ROI starts as the whole sensor */
    uint32_t color_coding;          /* current Format_7 coding: 352 MONO8, 357 MONO16, 361 RAW8, ... */
    uint32_t color_filter;      /* 512 RGGB, 513 GBRG, 514 GRBG, 515 BGGR (any value is reported as given) */
    int little_endian;          /* MONO16 frames are marked little-endian when non-zero */
    uint32_t num_color_codings; /* Format_7 codings the camera offers, at most 11 */
    uint32_t color_codings[11];
    uint32_t video_mode;   /* current video mode, 64..95 (default 88, FORMAT7_0) */
    int transmission;      /* transmission switch when opened: 0 off, 1 on */
    uint32_t iso_speed;    /* DC1394_ISO_SPEED_100 0 .. 3200 5 */
    double frame_rate;     /* > 0: the library produces frames itself at this rate while
                              capture and transmission run (noise with moving spots);
                              0: frames come only from sim_dc1394_push_frame */
    uint32_t num_features; /* features listed in features[]; others are unavailable */
    sim_dc1394_feature features[22];
    sim_dc1394_trigger trigger;
} sim_dc1394_camera;

/* State of a camera as the library holds it. */
typedef struct sim_dc1394_camera_state {
    int handles_open; /* dc1394camera_t handles open on this camera */
    uint32_t video_mode;
    uint32_t color_coding;
    uint32_t left, top, width, height; /* Format_7 region of interest */
    uint32_t packet_size;
    int transmission;          /* 0 off, 1 on */
    int capture_running;       /* 1 between dc1394_capture_setup and dc1394_capture_stop */
    uint32_t num_buffers;      /* buffers given to dc1394_capture_setup */
    uint32_t buffers_filled;   /* filled buffers waiting for dc1394_capture_dequeue */
    uint32_t buffers_held;     /* dequeued buffers not yet handed back with dc1394_capture_enqueue */
    uint64_t frames_delivered; /* frames stored in a buffer since capture set-up */
    uint64_t frames_dropped;   /* frames lost because no buffer was free, since capture set-up */
    uint32_t iso_speed;
} sim_dc1394_camera_state;

/* Forgets every camera, failure rule and logged call, and stops the frame
 * producers. Handles still open stay valid memory, but every call on them then
 * fails with DC1394_CAMERA_NOT_INITIALIZED. The result is a bus with no camera;
 * the environment is not read again. */
void sim_dc1394_reset(void);

/* sim_dc1394_reset, then defines the cameras from the ORVALE_SIM_* variables
 * as on first use. Returns the number of cameras, or -1 when a variable is
 * invalid (a line naming it goes to standard error and no camera is defined). */
int sim_dc1394_configure_from_env(void);

/* Fills *camera with the defaults: guid 1, unit 0, vendor "Orvale", model
 * "Sim Camera", 640x480, MONO8 with filter RGGB, big-endian MONO16, codings
 * MONO8, MONO16, RAW8, mode FORMAT7_0, transmission off, ISO speed 400,
 * frame_rate 0; features SHUTTER (value 100, 1..4095, absolute 0.01 s in
 * 0.00001..1) and GAIN (value 0, 0..48, absolute 0 dB in 0..24), both on,
 * switchable, with the modes MANUAL, AUTO and ONE_PUSH_AUTO, current MANUAL,
 * absolute control off; TRIGGER off, switchable, mode MANUAL only, no absolute
 * control; trigger mode 0, source 0, active low, polarity capable. */
void sim_dc1394_camera_init(sim_dc1394_camera* camera);

/* Adds a camera to the bus, after the ones already there (the enumeration
 * order). Returns its index (0, 1, ...) or -1 when a camera with the same guid
 * and unit is already there.
 *
 * Cameras may share a guid with different units (one device with several
 * units). dc1394_camera_new(guid) then opens the first of them, in
 * enumeration order, that has no open handle, and the first one when all are
 * open; so successive openings give the units in order. */
int sim_dc1394_add_camera(const sim_dc1394_camera* camera);

/* Number of cameras on the bus. */
int sim_dc1394_camera_count(void);

/* Replaces or reads one feature of a camera (matched by feature->id).
 * Return 0, or -1 for an unknown camera or feature id. */
int sim_dc1394_set_feature(int camera, const sim_dc1394_feature* feature);
int sim_dc1394_get_feature(int camera, uint32_t id, sim_dc1394_feature* out);

/* Replaces or reads the external trigger settings. Return 0 or -1. */
int sim_dc1394_set_trigger(int camera, const sim_dc1394_trigger* trigger);
int sim_dc1394_get_trigger(int camera, sim_dc1394_trigger* out);

/* Changes the colour filter and the MONO16 byte-order mark of the frames to
 * come (the coding is changed through dc1394_format7_set_color_coding). */
int sim_dc1394_set_frame_format(int camera, uint32_t color_filter, int little_endian);

/* Delivers one frame as the camera would: the bytes (exactly the capture's
 * image bytes: width * height * bytes per pixel of the coding at capture
 * set-up) are copied into the next free DMA buffer, which joins the queue of
 * filled buffers, and the capture descriptor becomes readable. Returns one of
 * the SIM_DC1394_* results above.
 *
 * As in libdc1394, a buffer holds whole packets: the frame's total_bytes is
 * the image bytes rounded up to a multiple of the Format_7 packet size (4096
 * unless set with dc1394_format7_set_roi), and the padding after the image
 * reads as zeros. 640x480 and 1280x1024 in MONO8, RAW8 or MONO16 need none. */
int sim_dc1394_push_frame(int camera, const void* data, size_t size);

/* Number of image bytes a pushed frame must have now (0 without capture). */
size_t sim_dc1394_frame_bytes(int camera);

/* Reads the camera's state. Returns 0, or -1 for an unknown camera. */
int sim_dc1394_get_state(int camera, sim_dc1394_camera_state* out);

/* Makes the nth call (1 = the next one) of the libdc1394 function named
 * `function` (e.g. "dc1394_video_set_mode") from now on fail with `status`
 * (a dc1394error_t value such as -1, or SIM_DC1394_SUCCESS_WITHOUT_RESULT).
 * nth 0 makes every call fail from now on. A failing call changes nothing;
 * functions that return a pointer return NULL, dc1394_capture_get_fileno
 * returns -1. Rules add up; the first rule that matches a call wins. */
void sim_dc1394_inject_failure(const char* function, unsigned nth, int status);

/* Removes every failure rule. */
void sim_dc1394_clear_failures(void);

/* The call log: one line per call of an exported libdc1394 function, in call
 * order, "name key=value ...", for example
 *   dc1394_new
 *   dc1394_camera_enumerate
 *   dc1394_camera_new guid=1234
 *   dc1394_video_set_mode guid=1234 mode=88
 *   dc1394_format7_set_roi guid=1234 mode=88 coding=352 packet=-3 left=0 top=0 width=640 height=480
 *   dc1394_feature_set_value guid=1234 feature=423 value=100
 *   dc1394_capture_setup guid=1234 buffers=20 flags=4
 *   dc1394_capture_dequeue guid=1234 policy=672
 *   dc1394_capture_enqueue guid=1234 id=0
 *   dc1394_camera_free_list
 *   dc1394_camera_free guid=1234
 *   dc1394_free
 * Calls on a camera start with the camera's guid. dc1394_is_video_mode_scalable
 * is not logged (it does not touch a camera). Misuse that the library detects
 * is logged as a line starting with "! ", for example
 *   ! dc1394_free with 1 camera(s) open
 *   ! dc1394_camera_free on an unknown handle
 * Lines are separated by "\n" (the text ends with one when not empty). The log
 * keeps about the latest 8 MiB: beyond that its oldest half is dropped.
 *
 * sim_dc1394_call_log copies the log into buf (at most size - 1 bytes, then a
 * NUL; buf may be NULL when size is 0) and returns the full length of the log
 * without the NUL, as snprintf does. */
size_t sim_dc1394_call_log(char* buf, size_t size);

/* Empties the call log. */
void sim_dc1394_clear_call_log(void);

/* Number of logged calls of one function since the log was last emptied. */
size_t sim_dc1394_call_count(const char* function);

/* Contexts, camera lists and camera handles allocated and not yet freed. */
int sim_dc1394_open_handles(void);

/* With on != 0, captures set up from now on close "quietly", as a real
 * FireWire descriptor may: stopping the capture closes its descriptor without
 * making it readable, so a thread blocked in select(2) on it is not woken
 * (the pipe's write end stays open until the next sim_dc1394_reset, or
 * until 64 later quiet captures have closed).
 * sim_dc1394_reset switches it off again. */
void sim_dc1394_set_quiet_close(int on);

#ifdef __cplusplus
}
#endif

#endif
