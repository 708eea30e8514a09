/* Control API of the simulated USB chip driver (libftd2xx.so / Ftd2xx.dll replacement).
 *
 * The simulator exports the 19 driver entry points the qlcan library binds, and these calls to
 * set up and watch what happens behind them: attached devices with their identity, the chip's
 * queues and settings, the adapter firmware (link protocol, CAN bus) and its bootloader.
 *
 * Devices are numbered by `dev`, their position in the device list (0 = first); detaching a
 * device moves the later ones down. Without any control call the simulator presents one adapter,
 * dev 0, serial "QL000001", description "QL380 USB-CAN INTERFACE" (or the set-up described by the
 * QLSIM_DEVICES environment variable, see sim/README.md; QLSIM_SENDER adds a sending node).
 *
 * Time is real milliseconds of a steady clock, starting at load or qlsim_reset. What happens over
 * time (periodic senders and reporters, delayed answers, planned unplugs) reaches the receive
 * queue when it falls due, delivered by the simulator's own thread as the driver's thread would,
 * which also sets the receive event registered with FT_SetEventNotification whenever bytes
 * arrive (a Win32 event on Windows, the driver's condition-variable record on Linux: the record's
 * mutex is taken around the signal, while the simulator's own lock is held, as the least careful
 * real driver does; every call that reaches a device with a registered record also takes and
 * gives back that mutex under the lock, so a caller that calls the driver while it holds the
 * mutex deadlocks at once). Pin changes are evaluated when a driver call reads them.
 * Every entry point and control call holds one lock, so any of them may run in several threads.
 *
 * Calls that take `dev` return -1 (or 0 for counts) when there is no such device; other int
 * results are 0 on success.
 */
#ifndef QLSIM_H
#define QLSIM_H

#include <stdint.h>

#if defined(_WIN32)
#ifdef QLSIM_BUILD
#define QLSIM_API __declspec(dllexport)
#else
#define QLSIM_API __declspec(dllimport)
#endif
#else
#define QLSIM_API __attribute__((visibility("default")))
#endif

/* The driver's calling convention for its entry points: __stdcall on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define QLSIM_FTAPI __stdcall
#else
#define QLSIM_FTAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Devices ----------------------------------------------------------------------------- */

/* Back to the default set-up: all devices, queues, logs, faults and firmware state fresh. */
QLSIM_API void qlsim_reset(void);
/* Attaches a device with the default identity and these texts (NULL description = the adapter's;
 * NULL serial = "QL" and a number not in use). Returns its dev number, or -1. */
QLSIM_API int qlsim_attach(const char* serial, const char* description);
/* Unplugs a device; its open handle then fails with FT_IO_ERROR (4), and its receive event is
 * set once so that a waiting reader looks again. */
QLSIM_API int qlsim_detach(int dev);
/* Unplugs the device `ms` from now (0: at the clock's next look), as qlsim_detach does, while
 * the program runs on. QLSIM_UNPLUG_MS plans the same for the first device, counted from its
 * first open. */
QLSIM_API int qlsim_unplug_after(int dev, uint32_t ms);
QLSIM_API int qlsim_device_count(void);
/* Replaces the identity's serial number and description (NULL keeps that text). */
QLSIM_API int qlsim_set_texts(int dev, const char* serial, const char* description);

/* ---- Receive side ------------------------------------------------------------------------ */

/* Appends raw bytes to the device's receive queue. */
QLSIM_API int qlsim_push_rx(int dev, const uint8_t* bytes, uint32_t n);
/* Appends one link frame: 0x61, BE16 n, the payload. */
QLSIM_API int qlsim_push_frame(int dev, const uint8_t* payload, uint16_t n);
/* Each FT_Read delivers at most maxBytes (0 = no limit). */
QLSIM_API void qlsim_set_read_chunk(int dev, uint32_t maxBytes);
QLSIM_API uint32_t qlsim_rx_pending(int dev);

/* ---- Written bytes ----------------------------------------------------------------------- */

/* Number of FT_Write calls that reached the device (failed writes are not recorded; the first
 * 1000000 since the last clear are kept). */
QLSIM_API uint32_t qlsim_write_count(int dev);
/* Copies up to cap bytes of write k (0 = oldest); returns its full length (0 if none). */
QLSIM_API uint32_t qlsim_write_get(int dev, uint32_t k, uint8_t* out, uint32_t cap);
/* Copies up to cap bytes of all writes concatenated; returns the total length. */
QLSIM_API uint32_t qlsim_written(int dev, uint8_t* out, uint32_t cap);
QLSIM_API void qlsim_clear_writes(int dev);

/* ---- Faults ------------------------------------------------------------------------------ */

/* The next `times` calls of entry point `entry` ("FT_Write", ...) return `status` without effect
 * (times -1 = until cleared, 0 clears). A failing FT_GetQueueStatus writes no count (the caller's
 * variable keeps what it held), unless qlsim_failed_query_count(1) made it still report one. */
QLSIM_API void qlsim_fail(const char* entry, uint32_t status, int times);
/* As qlsim_fail, but the next `skip` calls of `entry` pass unharmed first: the fault hits a call
 * later in a sequence (the second FT_SetBitMode, say). */
QLSIM_API void qlsim_fail_later(const char* entry, uint32_t skip, uint32_t status, int times);
/* 1: an FT_GetQueueStatus failing by qlsim_fail still writes the queue's count; 0 (the default,
 * and after qlsim_reset): it writes none. The handle of an unplugged device never writes one. */
QLSIM_API void qlsim_failed_query_count(int writes);
/* An FT_Read failing by qlsim_fail still delivers up to `bytes` of the queue (and reports them in
 * its count), as a read that fails part way; 0 (the default, and after qlsim_reset): none. */
QLSIM_API void qlsim_failed_read_delivers(uint32_t bytes);
/* The next `times` FT_Read or FT_Write calls transfer at most `bytes` (-1 = until cleared). */
QLSIM_API void qlsim_short(const char* entry, uint32_t bytes, int times);
QLSIM_API void qlsim_clear_faults(void);

/* ---- Call log ---------------------------------------------------------------------------- *
 * Every entry-point call, in order. The log holds at most 200000: past that it keeps the first
 * 100000 and the latest 100000 and drops the calls in between. `args` holds the integer
 * arguments in the order passed, then results where noted:
 *   FT_Open index | FT_OpenEx flags (text = the string, or args[1] = the location value)
 *   FT_ListDevices arg1 as integer (the index, or the count pointer), flags (text = the string
 *   written) | FT_Read requested, delivered | FT_Write requested, accepted | FT_Purge mask
 *   FT_SetTimeouts read, write | FT_GetQueueStatus the bytes queued (written only on success,
 *   see qlsim_failed_query_count) | FT_SetEventNotification mask | FT_SetLatencyTimer ms
 *   FT_GetLatencyTimer ms | FT_SetBitMode mask, mode | FT_GetBitMode pins
 *   FT_SetUSBParameters in, out | FT_GetStatus rx, tx, events | FT_EE_Read, FT_EE_Program
 *   the record's Version (text = the description read or programmed).
 * `readTimeout` is the read time-out in force on the handle at the call. */
typedef struct {
  char name[32];
  uint64_t handle;
  uint64_t args[6];
  uint32_t argCount;
  char text[64];
  uint32_t status;
  uint32_t readTimeout;
} qlsim_call;

/* The event mask registered on the device's open handle with FT_SetEventNotification (1 = bytes
 * received), 0 when none is; -1 for no device. */
QLSIM_API int qlsim_event_registered(int dev);

/* Calls of `entry` in the log (NULL = all). */
QLSIM_API uint32_t qlsim_call_count(const char* entry);
/* The k-th call in the log (0 = oldest); returns -1 when there is none. */
QLSIM_API int qlsim_call_get(uint32_t k, qlsim_call* out);
/* Calls dropped from the middle of the log since it was last cleared. */
QLSIM_API uint32_t qlsim_call_dropped(void);
QLSIM_API void qlsim_clear_log(void);

/* ---- Chip state -------------------------------------------------------------------------- *
 * Settings start at the chip's defaults on every open (latency 16 ms, time-outs 0, transfer sizes
 * 4096, normal mode); resets and purges count since attach. */
typedef struct {
  int open;
  uint8_t latency;
  uint8_t bitMask;
  uint8_t bitMode;
  uint8_t pins;
  uint32_t readTimeout, writeTimeout, usbIn, usbOut, resets, purgeRx, purgeTx;
} qlsim_chip;
QLSIM_API int qlsim_chip_get(int dev, qlsim_chip* out);

/* ---- Identity (the EEPROM record) -------------------------------------------------------- *
 * Default: vendor 0x105B, product 0x8022, "Orvalin Systems", "OV", "QL380 USB-CAN INTERFACE",
 * "QL000001", max power 99, PnP 1, remote wake-up 1, everything else 0. The device lists and
 * opens under the identity's description and serial number. */
typedef struct {
  uint16_t vendorId, productId;
  char manufacturer[64], manufacturerId[32], description[80], serial[32];
  uint16_t maxPower;
  uint8_t pnp, selfPowered, remoteWakeup;
} qlsim_identity;
QLSIM_API int qlsim_identity_get(int dev, qlsim_identity* out);
QLSIM_API int qlsim_identity_set(int dev, const qlsim_identity* in);

/* The chip-specific fields of the identity: the record's chip blocks, byte for byte as the
 * record lays them out, from the first block (Version 0) to the end of the Version 5 block:
 * QLSIM_IDENTITY_BLOCKS bytes (record offsets 56 to 174 on 64-bit hosts, 40 to 158 on 32-bit).
 * All 0 by default. FT_EE_Read fills the blocks up to the caller's Version and touches nothing
 * behind them; FT_EE_Program stores the blocks up to its Version and sets every later one to 0.
 * get copies min(n, QLSIM_IDENTITY_BLOCKS) bytes and returns QLSIM_IDENTITY_BLOCKS; set takes
 * exactly QLSIM_IDENTITY_BLOCKS bytes and returns 0 (-1 for a bad device or size). */
#define QLSIM_IDENTITY_BLOCKS 119
QLSIM_API int qlsim_identity_blocks_get(int dev, uint8_t* out, uint32_t n);
QLSIM_API int qlsim_identity_blocks_set(int dev, const uint8_t* in, uint32_t n);

/* ---- Firmware model: CAN --------------------------------------------------------------- */

/* Echo of the host's own frames (default off, as on a real bus, where a node does not receive
 * its own frames unless another node repeats them): with it on, every CAN transmit frame comes
 * back as a received frame stamped with the simulator clock in ms. QLSIM_ECHO=1 (sim/README.md)
 * turns it on for every device attached, for programs that make no control call. */
QLSIM_API void qlsim_loopback(int dev, int on);
/* Queues a received CAN frame now (data may be NULL: zeros). */
QLSIM_API int qlsim_inject_can(int dev, uint32_t id, uint8_t dlc, const uint8_t data[8],
                               uint32_t stamp);
/* Another node on the bus: a frame every periodMs, stamped with the clock; count 0 = endless.
 * Period 0 is a bus at full speed: once a reader has seen the queue empty (a queue query
 * reporting 0, or a read that ran dry), the next driver call refills it with up to 4096 frames,
 * within the count, without waiting for the clock.
 * One sender per device; a new call replaces it. The QLSIM_SENDER environment variable
 * (sim/README.md) gives dev 0 one that every CAN set-up command starts afresh. */
QLSIM_API int qlsim_sender(int dev, uint32_t id, uint8_t dlc, const uint8_t data[8],
                           uint32_t periodMs, uint32_t count);
QLSIM_API void qlsim_sender_stop(int dev);
/* CAN transmit frames the firmware received from the host. */
QLSIM_API uint32_t qlsim_can_sent(int dev);
/* The last set-up command seen; returns 0 if none (outputs untouched), 1 otherwise. */
QLSIM_API int qlsim_fw_setup(int dev, uint32_t* setupValue, uint8_t* idMode);

/* ---- A diagnostic ECU on the bus ------------------------------------------------------- *
 * Off by default; QLSIM_ECU (sim/README.md) turns it on for every device attached. It speaks
 * ISO-TP on 7E0 (requests) and 7E8 (responses, padded to 8 bytes with 0xAA), asks the tester for
 * `blockSize` and `stmin` (the ISO-TP byte: 0 to 127 ms, F1 to F9 kept as 1 ms) in its flow
 * control, keeps the tester's block size and STmin when it answers in several frames, and
 * answers the UDS services listed in sim/README.md. Routine FF00 answers "response pending"
 * (0x78) at once and its result `slowMs` later. Turning it on (or off) starts its state afresh:
 * default session, the identifiers and trouble codes of sim/README.md. */
QLSIM_API int qlsim_ecu(int dev, int on, uint8_t blockSize, uint8_t stmin, uint32_t slowMs);
/* The ECU's diagnostic session (1 default, 2 programming, 3 extended); -1 for no device. */
QLSIM_API int qlsim_ecu_session(int dev);
/* Requests it took in (QLSIM_ECU_REQUESTS) or tester presents (QLSIM_ECU_TESTER_PRESENTS, with
 * and without the suppress bit) since it was turned on; -1 for no device. */
#define QLSIM_ECU_REQUESTS 0
#define QLSIM_ECU_TESTER_PRESENTS 1
QLSIM_API int64_t qlsim_ecu_count(int dev, int what);

/* ---- Firmware model: service answers --------------------------------------------------- */

#define QLSIM_ANSWER_NORMAL 0
#define QLSIM_ANSWER_DROP 1
#define QLSIM_ANSWER_DELAY 2         /* param: ms until the answer is queued */
#define QLSIM_ANSWER_WRONG_SUBCODE 3 /* param: sub-code used instead */
#define QLSIM_ANSWER_SHORT 4         /* param: payload length (cut, or padded with zeros) */
/* How the next service command is answered (its effect on the firmware state still happens). */
QLSIM_API void qlsim_answer_next(int dev, int mode, uint32_t param);
/* An unasked service response (type 0x33) with this sub-code and data. */
QLSIM_API int qlsim_send_response(int dev, uint8_t subCode, const uint8_t* data, uint16_t n);
/* A data report (type 0x41, sub-code 0) now, or every periodMs (period 0 stops the reporter). */
QLSIM_API int qlsim_send_report(int dev, const uint8_t* data, uint16_t n);
QLSIM_API int qlsim_reporter(int dev, const uint8_t* data, uint16_t n, uint32_t periodMs);

/* ---- Firmware state ---------------------------------------------------------------------- *
 * Configuration words (default 1, 2, 3, 4) and the saved stream survive a power cycle; the
 * working stream is reloaded from the saved one; memory and buffers are cleared. */
QLSIM_API int qlsim_cfg_get(int dev, uint16_t words[4]);
QLSIM_API int qlsim_cfg_set(int dev, const uint16_t words[4]);
/* The working (saved 0) or saved (1) configuration stream; returns its full length. */
QLSIM_API uint32_t qlsim_stream_get(int dev, int saved, uint8_t* out, uint32_t cap);
/* Restarts the adapter's microcontroller (firmware, not bootloader); the USB chip and its handle
 * stay. */
QLSIM_API int qlsim_power_cycle(int dev);
/* The buffer behind a selector (at most 297 bytes; qlBUF_Write fills selector 0). */
QLSIM_API uint32_t qlsim_buffer_get(int dev, uint8_t selector, uint8_t* out, uint32_t cap);
QLSIM_API int qlsim_buffer_set(int dev, uint8_t selector, const uint8_t* data, uint32_t n);
/* 64 KiB of memory at 16-bit addresses; qlsim_mem_get returns the byte or -1. */
QLSIM_API int qlsim_mem_get(int dev, uint32_t addr);
QLSIM_API int qlsim_mem_set(int dev, uint32_t addr, uint8_t value);
/* Default version 1.7, checksum 0x3C5A. */
QLSIM_API int qlsim_fw_version_set(int dev, uint8_t major, uint8_t minor);
QLSIM_API int qlsim_fw_checksum_set(int dev, uint16_t checksum);

/* ---- Bootloader model -------------------------------------------------------------------- */

/* 1 while the device runs its bootloader, 0 otherwise, -1 for no device. */
QLSIM_API int qlsim_in_bootloader(int dev);
/* The flash the bootloader programs: base 0x0100, size 0xFF00 (up to 0xFFFF). */
QLSIM_API uint32_t qlsim_flash_base(void);
QLSIM_API uint32_t qlsim_flash_size(void);
/* Copies n bytes of flash from addr (addresses outside read as 0xFF); returns bytes copied. */
QLSIM_API uint32_t qlsim_flash_read(int dev, uint32_t addr, uint8_t* out, uint32_t n);
/* The four version bytes (default 01 02 03 04). */
QLSIM_API int qlsim_boot_version_set(int dev, const uint8_t v[4]);
/* Time between the handshake write and the pin change (default 20 ms; 0 = at once). */
QLSIM_API int qlsim_pin_delay(int dev, uint32_t ms);

#define QLSIM_BOOT_OK 0             /* clears the fault */
#define QLSIM_BOOT_NO_ANSWER 1      /* boot frames get no reply */
#define QLSIM_BOOT_SHORT 2          /* param: reply bytes sent */
#define QLSIM_BOOT_BAD_ACK 3        /* param: acknowledgement byte of erase and write */
#define QLSIM_BOOT_PIN_NEVER_LOW 4  /* bit 7 never drops after the 0x54 writes */
#define QLSIM_BOOT_PIN_NEVER_HIGH 5 /* bit 7 never rises after 0x2B */
#define QLSIM_BOOT_CORRUPT 6        /* read block returns one flipped byte */
/* param: version requests answered; the next one gets no reply, and the device is unplugged at
 * the clock's next look (an unplug after the image was written and read back) */
#define QLSIM_BOOT_UNPLUG_AT_VERSION 7
/* Faults persist until cleared. */
QLSIM_API void qlsim_boot_fault(int dev, int fault, uint32_t param);

#ifdef __cplusplus
}
#endif

#endif /* QLSIM_H */
