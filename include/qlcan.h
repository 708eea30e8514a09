/*
 * qlcan: host library of the QL380 USB-CAN adapter.
 *
 * One flat C API over one adapter at a time. The library holds a single device handle, a ring of
 * received CAN frames (49999 unread frames at most) and one slot for the latest response of the
 * adapter's firmware. It starts no threads: bytes the adapter sends are pulled out of the USB
 * receive queue only while the application is inside a call of the library. Calls must not
 * overlap (no two threads inside the library at once), with one exception: qlCAN_Wait may run in
 * one thread while another thread is inside qlCAN_Send.
 *
 * Result kinds, fixed per function:
 *  - USB status: the driver's status code passed back unchanged, 0 = success (QL_FT_OK). The
 *    library adds QL_FT_INVALID_PARAMETER (6) for a null pointer or a text that does not fit, and
 *    QL_FT_NOT_SUPPORTED (17) when the loaded driver lacks an entry point the call needs.
 *  - library code: 0 = success, 1 = failure or nothing available, 2 and 5 = receive errors
 *    (see qlCAN_Recv). A missing driver entry point or a null pointer gives 1.
 *  - count or value: a non-negative count; -1 when the call failed (a failed driver call, a
 *    missing entry point, a null pointer).
 *
 * The held device: the library holds a device handle only once an open succeeded, and after every
 * close (of any family) it holds none, whatever the driver answered. With no device held (before
 * the first open, after a close or a failed re-open) a call that works on the device makes no
 * driver call and returns QL_FT_INVALID_HANDLE (1) as its USB status, 1 as its library code, or
 * -1 as its count.
 *
 * Texts are zero-terminated 8-bit strings in buffers the caller supplies. Numbers that cross the
 * USB link travel most significant byte first; the library converts them.
 */
#ifndef QLCAN_H
#define QLCAN_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(QLCAN_BUILD)
#define QLCAN_API __declspec(dllexport)
#else
#define QLCAN_API __declspec(dllimport)
#endif
#if defined(_WIN64)
#define QLCAN_CALL
#else
#define QLCAN_CALL __stdcall
#endif
#else
#if defined(QLCAN_BUILD)
#define QLCAN_API __attribute__((visibility("default")))
#else
#define QLCAN_API
#endif
#define QLCAN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Driver status codes ------------------------------------------------------------------- */

/* Status codes of the USB chip driver, as the USB-status calls return them. */
enum {
  QL_FT_OK = 0,
  QL_FT_INVALID_HANDLE = 1,
  QL_FT_DEVICE_NOT_FOUND = 2,
  QL_FT_DEVICE_NOT_OPENED = 3,
  QL_FT_IO_ERROR = 4,
  QL_FT_INSUFFICIENT_RESOURCES = 5,
  QL_FT_INVALID_PARAMETER = 6,
  QL_FT_INVALID_BAUD_RATE = 7,
  QL_FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  QL_FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  QL_FT_FAILED_TO_WRITE_DEVICE = 10,
  QL_FT_EEPROM_READ_FAILED = 11,
  QL_FT_EEPROM_WRITE_FAILED = 12,
  QL_FT_EEPROM_ERASE_FAILED = 13,
  QL_FT_EEPROM_NOT_PRESENT = 14,
  QL_FT_EEPROM_NOT_PROGRAMMED = 15,
  QL_FT_INVALID_ARGS = 16,
  QL_FT_NOT_SUPPORTED = 17,
  QL_FT_OTHER_ERROR = 18,
  QL_FT_DEVICE_LIST_NOT_READY = 19
};

/* The driver's name of a status code ("FT_DEVICE_NOT_FOUND" for 2), or "FT_UNKNOWN_STATUS" for a
 * value the driver does not define. Not an export: compiled into the application. */
static inline const char* qlUSB_StatusName(int32_t status) {
  static const char* const names[] = {"FT_OK",
                                      "FT_INVALID_HANDLE",
                                      "FT_DEVICE_NOT_FOUND",
                                      "FT_DEVICE_NOT_OPENED",
                                      "FT_IO_ERROR",
                                      "FT_INSUFFICIENT_RESOURCES",
                                      "FT_INVALID_PARAMETER",
                                      "FT_INVALID_BAUD_RATE",
                                      "FT_DEVICE_NOT_OPENED_FOR_ERASE",
                                      "FT_DEVICE_NOT_OPENED_FOR_WRITE",
                                      "FT_FAILED_TO_WRITE_DEVICE",
                                      "FT_EEPROM_READ_FAILED",
                                      "FT_EEPROM_WRITE_FAILED",
                                      "FT_EEPROM_ERASE_FAILED",
                                      "FT_EEPROM_NOT_PRESENT",
                                      "FT_EEPROM_NOT_PROGRAMMED",
                                      "FT_INVALID_ARGS",
                                      "FT_NOT_SUPPORTED",
                                      "FT_OTHER_ERROR",
                                      "FT_DEVICE_LIST_NOT_READY"};
  if (status < 0 || status >= (int32_t)(sizeof names / sizeof names[0])) return "FT_UNKNOWN_STATUS";
  return names[status];
}

/* ---- Texts and limits --------------------------------------------------------------------- */

/* The USB description that makes a device an adapter (exact, case-sensitive, whole text). */
#define QL_ADAPTER_DESCRIPTION "QL380 USB-CAN INTERFACE"

/* Room a caller gives a call that copies response data (qlCFG_Stream_Read, qlBUF_Read,
 * qlDAT_Read): the longest response data the library takes in. */
#define QL_RESPONSE_MAX 297
/* The most data bytes one command carries: a configuration stream piece, a buffer write, a
 * bootloader block write and a bootloader block read. */
#define QL_STREAM_PIECE_MAX 98
#define QL_BUFFER_WRITE_MAX 148
#define QL_BOOT_WRITE_MAX 182
#define QL_BOOT_READ_MAX 188
/* The identity texts qlUSB_EE_Program takes, in characters: each on its own, and both together
 * (the driver's limit). */
#define QL_MANUFACTURER_MAX 31
#define QL_DESCRIPTION_MAX 63
#define QL_MANUFACTURER_AND_DESCRIPTION_MAX 40

/* ---- CAN: discovery and opening ------------------------------------------------------------ */
/* An adapter is a device whose USB description is exactly "QL380 USB-CAN INTERFACE". */

/* Lists the attached adapters: queries every device of the chip family and remembers the device
 * indices of those whose description matches exactly (case-sensitive, whole text), in increasing
 * order, at most 16. A failed count query counts as no devices, a failed description query as no
 * match. Returns the number of adapters found, 0 to 16; -1 when the driver lacks the entry point. */
QLCAN_API int32_t QLCAN_CALL qlCAN_ListDevices(void);

/* Writes the serial number of the adapter at position `listIndex` of the latest listing into
 * `buffer` (at least 16 bytes), zero-terminated by the driver. Uses no device handle.
 * Returns the USB status of the query; QL_FT_INVALID_PARAMETER when `buffer` is null or
 * `listIndex` is not below the count of the latest qlCAN_ListDevices (no driver call then). */
QLCAN_API int32_t QLCAN_CALL qlCAN_GetSerial(uint32_t listIndex, char* buffer);

/* Closes the held device (when one is held), sleeps 100 ms, opens the adapter by its description
 * (with several attached, the driver chooses), sleeps 500 ms. After a failed open no device is
 * held. Returns the USB status of the open. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Open(void);

/* As qlCAN_Open, but opens the device with serial number `serialNumber` (not checked to be an
 * adapter). Returns the USB status of the open; QL_FT_INVALID_PARAMETER for a null text. */
QLCAN_API int32_t QLCAN_CALL qlCAN_SerialOpen(const char* serialNumber);

/* Closes the held device; no device is held afterwards, whatever the driver answered. Nothing
 * else changes (received frames, pending response and identifier mode stay). Returns the USB
 * status of the close; QL_FT_INVALID_HANDLE when no device is held (no driver call).
 * qlUSB_Close is the same operation. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Close(void);

/* ---- CAN: traffic -------------------------------------------------------------------------- */

/* Sets up the adapter's CAN side: stores `idMode` (1: outgoing identifiers get bit 31 set and
 * received ones have it cleared; any other value passes identifiers unchanged), sends the set-up
 * command with `setupValue` and `idMode`, waits up to 50 ms for its acknowledgement, discards
 * every received frame taken in so far and sets the chip's latency timer to 1 ms. The
 * acknowledgement is dropped unread; any other response stays pending for qlDAT_Read.
 * Returns 0 when the adapter acknowledged and the latency timer was set; 1 when the adapter did
 * not acknowledge within the wait, when the command could not be written (then without waiting),
 * or when the latency timer could not be set (the rest is done all the same). 1 also, with
 * nothing done, when the driver lacks an entry point the call needs. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Init(uint32_t setupValue, uint8_t idMode);

/* Sends one CAN frame: identifier `id`, data length code `dlc` (carried unchanged), all 8 bytes
 * at `data` whatever `dlc` says, and the low four bits of `flags`. One USB write of 19 bytes (a
 * write the driver takes only in part is completed by writes of the rest); nothing is awaited.
 * Returns 0 when all 19 bytes were written, 1 otherwise (a write failed or took nothing, `data`
 * null, no write entry point in the driver). */
QLCAN_API int32_t QLCAN_CALL qlCAN_Send(uint32_t id, uint8_t dlc, const uint8_t* data,
                                        uint8_t flags);

/* Takes in what the adapter sent, then hands out the oldest received CAN frame: its identifier,
 * data length code, all 8 data bytes (room for 8 at `data`) and the adapter's time stamp.
 * Taking in reads only what the chip's receive queue reports waiting, so the call never waits for
 * bytes; a frame still arriving is kept and completed by a later call. A read that succeeds with
 * fewer bytes than the queue reported is no error: those bytes are kept and taken in, the rest
 * comes with a later call.
 * Returns 0 = a frame handed out; 1 = no frame waiting (or a null output, or the driver lacks the
 * queue-status or read entry point: nothing taken in then); 2 = the receive queue query failed
 * (an unplugged adapter), or no device is held (then without a driver call); 5 = a USB read
 * failed (its status was not success; the bytes it did deliver are kept and taken in, nothing is
 * dropped). 3 and 4 are no longer returned. Frames already received are handed out first
 * whatever the taking in met: 2 or 5 is returned only when none is waiting, and a failed read is
 * reported once, by the first call that finds no frame, also when the frames it completed were
 * handed out before (by this call or a service command's wait). Nothing is written
 * through the outputs unless the result is 0. Bytes taken in but not yet handed out as frames
 * are dropped by every open and close, qlCAN_Reset, qlUSB_PurgeRX and qlUSB_ResetDevice. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Recv(uint32_t* id, uint8_t* dlc, uint8_t* data,
                                        uint32_t* timeStamp);

/* Returns the number of received frames waiting, 0 to 49999, without taking anything new in
 * (no driver call).
 * When more arrive than are taken, the oldest are dropped: the newest 49999 are kept. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Recv_Status(void);

/* Waits until received data is waiting, without taking anything in: then call qlCAN_Recv.
 * Between queue queries that find nothing the calling thread blocks on the driver's receive
 * event (registered at every open; the queue is asked before each block, never during it, and
 * one block lasts 200 ms at most), or sleeps 1 ms when the driver has no such event or refused
 * it; the call returns within `timeoutMs` + 2 ms. On Windows the end of a wait is timed by a
 * high-resolution waitable timer; where Windows has none (before Windows 10 version 1803, and
 * under some wine versions) waits end on the system timer's tick, up to about 16 ms late.
 * `timeoutMs` 0 looks once.
 * Returns 0 as soon as data is waiting (a received frame, bytes in the chip's receive queue, or a
 * failed USB read that qlCAN_Recv has yet to report), with one exception on Linux: bytes whose
 * driver signal falls between a queue query and the block that follows it (the signal reaches
 * only a thread already blocked) are seen at the next query, up to one 200 ms block later, and
 * still within `timeoutMs`;
 * 1 when nothing arrived within `timeoutMs`, and at once when the driver lacks the queue-status
 * entry point; 2 at once when a receive queue query fails (an unplugged adapter), whichever
 * query of the wait it is, and at once when no device is held. A received frame gives 0 before
 * anything else is looked at.
 * qlCAN_Send may be called from another thread while this call waits; nothing else may. */
QLCAN_API int32_t QLCAN_CALL qlCAN_Wait(uint32_t timeoutMs);

/* Returns the number of received frames dropped because the ring was full (the oldest unread
 * frame makes room for the newest) since the library was loaded, wrapping at 2^32. No driver
 * call; qlCAN_Init and qlCAN_Reset do not reset it. */
QLCAN_API uint32_t QLCAN_CALL qlCAN_Recv_Dropped(void);

/* Resets the USB chip and discards every received frame; a pending response stays.
 * Returns 0 when the chip was reset; 1 when the reset failed or no device is held (the received
 * frames are discarded all the same), or when the driver lacks the reset entry point (nothing
 * done then). */
QLCAN_API int32_t QLCAN_CALL qlCAN_Reset(void);

/* ---- Configuration ------------------------------------------------------------------------- */
/* Each command frame goes out whole: a write the driver takes only in part is completed by writes
 * of the rest. Each command waits up to 50 ms for the adapter's answer to that very command; an
 * answer in the chip's receive queue when the 50 ms end counts, whether or not the driver's
 * signal of it came. A late answer to
 * an earlier command, a data report or an unasked response is never taken as the answer; it stays
 * pending for qlDAT_Read. A command frame that cannot be written counts as not answered, and the
 * call then returns at once, without waiting. The same holds for the buffer, memory and firmware
 * commands below. */

/* Writes the four configuration words. Returns 0 when answered, 1 otherwise. */
QLCAN_API int32_t QLCAN_CALL qlCFG_Write(uint16_t word0, uint16_t word1, uint16_t word2,
                                         uint16_t word3);

/* Reads the four configuration words. Returns 0 when answered; 1 when not answered or an output
 * is null, with the outputs untouched. */
QLCAN_API int32_t QLCAN_CALL qlCFG_Read(uint16_t* word0, uint16_t* word1, uint16_t* word2,
                                        uint16_t* word3);

/* Writes one piece of the configuration stream, `count` bytes (0 to 98) at `data`.
 * Returns 0 when answered; 1 when not answered, `count` is above 98 or `data` is null with a
 * non-zero `count` (nothing written to the device then). */
QLCAN_API int32_t QLCAN_CALL qlCFG_Stream_Write(const uint8_t* data, uint32_t count);

/* As qlCFG_Stream_Write, but asks the adapter to save the piece. Same results. */
QLCAN_API int32_t QLCAN_CALL qlCFG_Stream_Save(const uint8_t* data, uint32_t count);

/* Reads the configuration stream into `buffer` (room for 297 bytes). Returns the number of bytes
 * copied, 0 to 297 (0 when not answered, `buffer` untouched); -1 for a null `buffer`. */
QLCAN_API int32_t QLCAN_CALL qlCFG_Stream_Read(uint8_t* buffer);

/* ---- Buffer, memory, firmware, data, version ----------------------------------------------- */

/* Reads the adapter's buffer `selector` into `buffer` (room for 297 bytes). Returns the number of
 * bytes copied, 0 to 297 (0 when not answered, `buffer` untouched); -1 for a null `buffer`. */
QLCAN_API int32_t QLCAN_CALL qlBUF_Read(uint8_t* buffer, uint8_t selector);

/* Writes `count` bytes (0 to 148) at `data` to the adapter's buffer. Returns 0 when answered;
 * 1 when not answered, `count` is above 148 or `data` is null with a non-zero `count`. */
QLCAN_API int32_t QLCAN_CALL qlBUF_Write(const uint8_t* data, uint32_t count);

/* Opens USB device index 0 (the held handle is replaced only when that open succeeds, and the
 * device held before is closed then; a refused open, e.g. of the device already held, leaves it
 * held and working), then reads the memory byte at `address`; the device stays open.
 * Returns the byte, 0 to 255; -1 when not answered, the command could not be written or no device
 * is held after the open. */
QLCAN_API int32_t QLCAN_CALL qlMEM_Read_Byte(uint16_t address);

/* Opens USB device index 0 as qlMEM_Read_Byte does, then writes `value` at `address`.
 * Returns 0 when answered, 1 otherwise. */
QLCAN_API int32_t QLCAN_CALL qlMEM_Write_Byte(uint16_t address, uint8_t value);

/* Closes the held device (when one is held), sleeps 100 ms, opens USB device index 0, sleeps
 * 500 ms, asks for the firmware version (two bytes, to `first` and `second`) and closes the device
 * again in every case: no device is held afterwards, open the adapter again before further
 * traffic. Returns 0 when answered; 1 when not answered, the open failed or an output is null,
 * outputs untouched. */
QLCAN_API int32_t QLCAN_CALL qlFW_Version(uint8_t* first, uint8_t* second);

/* As qlFW_Version, for the firmware checksum. Same results. */
QLCAN_API int32_t QLCAN_CALL qlFW_Checksum(uint8_t* first, uint8_t* second);

/* Takes in what the adapter sent and hands out the pending data report (or a response that no
 * command took) into `buffer` (room for 297 bytes). Returns the number of bytes copied minus one,
 * or 0 when nothing is pending (`buffer` untouched): 0 also means one byte was copied.
 * -1 for a null `buffer`. With no device held, what was taken in before is still handed out, and
 * with nothing pending the result is -1. */
QLCAN_API int32_t QLCAN_CALL qlDAT_Read(uint8_t* buffer);

/* Stores the library's version, 1 and 10 ("1.10"). Returns 0; 1 for a null output. */
QLCAN_API int32_t QLCAN_CALL qlDLL_Version(uint8_t* major, uint8_t* minor);

/* ---- Bootloader ---------------------------------------------------------------------------- */
/* Firmware update: qlBT_Open, then qlBT_Erase / qlBT_Write / qlBT_Read / qlBT_Version, then
 * qlBT_Close. Each of those four empties the chip's receive queue right before it writes its
 * command frame (a reply that came too late for an earlier command is never taken for its own;
 * a failed purge fails the call), writes the frame whole and awaits the reply with the driver's
 * read time-out: 2000 ms, 30000 ms for the erase. */

/* Opens USB device index 0 (when the driver refuses, e.g. because the adapter is open already,
 * the held handle is used; when it succeeds, the device held before is closed) and switches the
 * adapter into its bootloader through the pin handshake (each pin wait reads the pins every
 * millisecond for up to 1000 ms), then re-opens device index 0 with 2000 ms time-outs and an
 * empty receive queue.
 * Returns 0 on success; 1 when no device could be held, the adapter did not answer the entry
 * request or did not release the pin within 1000 ms, normal mode could not be restored after the
 * handshake (the bootloader was then not entered), the device could not be opened again (none is
 * held then), the 2000 ms time-outs could not be set, or the receive queue could not be emptied.
 * Normal mode is restored after every failed entry; a refused restore is tried again, three
 * times in all, 10 ms apart, and when it still fails the call returns 1 with the chip left in
 * bit mode (later CAN and configuration calls then fail). The device stays held unless the
 * re-open failed. */
QLCAN_API int32_t QLCAN_CALL qlBT_Open(void);

/* Erases the flash, with 30000 ms time-outs for this exchange only: they are set back to 2000 ms
 * afterwards, whatever the outcome. Returns 0 when acknowledged (reply byte 4 is 1) and the
 * 2000 ms time-outs were restored; 1 otherwise (a short or missing reply, another
 * acknowledgement, an erase frame that did not go out, or time-outs that could not be set back:
 * then the 30000 ms ones may still be in force). */
QLCAN_API int32_t QLCAN_CALL qlBT_Erase(void);

/* Writes `count` bytes (0 to 182) at `data` to the flash at `address`. Returns 0 when
 * acknowledged (reply byte 4 is 1); 1 otherwise (a short or missing reply, another
 * acknowledgement, or a frame that did not go out whole), or when `count` is above 182 or `data`
 * is null with a non-zero `count` (nothing written to the device then). */
QLCAN_API int32_t QLCAN_CALL qlBT_Write(uint32_t address, uint8_t count, const uint8_t* data);

/* Reads `count` bytes (0 to 188) of flash at `address` into `buffer` (which may be null when
 * `count` is 0). Returns 0 when they arrived, whatever they hold; 1 when the reply was short
 * (`buffer` untouched), or when `count` is above 188 or `buffer` is null with a non-zero `count`
 * (nothing written to the device then). */
QLCAN_API int32_t QLCAN_CALL qlBT_Read(uint32_t address, uint8_t count, uint8_t* buffer);

/* Reads the bootloader's four version bytes. Returns 0 when they arrived; 1 when the reply was
 * short or an output is null, outputs untouched. */
QLCAN_API int32_t QLCAN_CALL qlBT_Version(uint8_t* version1, uint8_t* version2, uint8_t* version3,
                                          uint8_t* version4);

/* Tells the bootloader to leave (back to the firmware), sleeps 50 ms and closes the device; no
 * reply is read and no device is held afterwards. Returns 0; 1 when the leave frame could not be
 * written (the device is closed all the same), or when no device is held (nothing done). */
QLCAN_API int32_t QLCAN_CALL qlBT_Close(void);

/* ---- USB pass-through ---------------------------------------------------------------------- */
/* One driver call each, on the held device; bytes read or purged here never reach the CAN side.
 * With no device held the calls on the device make no driver call (see the top of this file). */

/* Opens USB device index 0 into the held handle. Only when the open succeeds is the handle
 * replaced and the device held before closed (after the open: a refused open, e.g. of the device
 * already held, leaves that device held and working). Returns the USB status of the open. */
QLCAN_API int32_t QLCAN_CALL qlUSB_Open(void);

/* The same operation as qlCAN_Close. Returns the USB status of the close. */
QLCAN_API int32_t QLCAN_CALL qlUSB_Close(void);

/* Returns the number of devices of the chip family the driver sees, adapters or not; -1 when the
 * driver call fails. */
QLCAN_API int32_t QLCAN_CALL qlUSB_ListDevices(void);

/* Writes the serial number of the driver's device `deviceIndex` (any device, not a position in the
 * adapter listing) into `buffer` (16 bytes). Returns the USB status; QL_FT_INVALID_PARAMETER for a
 * null `buffer`. */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetSerial(uint32_t deviceIndex, char* buffer);

/* As qlUSB_GetSerial, for the description (64 bytes). */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetDesc(uint32_t deviceIndex, char* buffer);

/* Reads up to `count` raw bytes into `buffer` straight from the chip, waiting at most the read
 * time-out in force; bytes the CAN side has taken in already are not among them.
 * Returns the number of bytes read; -1 when the driver call fails or `buffer` is null. */
QLCAN_API int32_t QLCAN_CALL qlUSB_Read(uint8_t* buffer, uint32_t count);

/* Writes `count` raw bytes at `buffer`. Returns the USB status (not the count written);
 * QL_FT_INVALID_PARAMETER for a null `buffer`. */
QLCAN_API int32_t QLCAN_CALL qlUSB_Write(const uint8_t* buffer, uint32_t count);

/* Empties the chip's receive queue. Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_PurgeRX(void);

/* Empties the chip's transmit queue. Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_PurgeTX(void);

/* Resets the chip only (received CAN frames stay; compare qlCAN_Reset). Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_ResetDevice(void);

/* Returns the number of bytes waiting in the chip's receive queue; -1 when the query fails. */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetQueueStatus(void);

/* Stores the receive and transmit queue counts. Returns the USB status;
 * QL_FT_INVALID_PARAMETER for a null output. */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetStatus(uint32_t* rxBytes, uint32_t* txBytes);

/* Sets the pin bit mode: `mask` (1 = output per pin), then `mode`. Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_SetBitMode(uint8_t mask, uint8_t mode);

/* Stores the present pin levels. Returns the USB status; QL_FT_INVALID_PARAMETER for null. */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetBitMode(uint8_t* pins);

/* Sets the latency timer in ms. Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_SetLatencyTimer(uint8_t latency);

/* Stores the latency timer in ms. Returns the USB status; QL_FT_INVALID_PARAMETER for null. */
QLCAN_API int32_t QLCAN_CALL qlUSB_GetLatencyTimer(uint8_t* latency);

/* Sets the USB transfer sizes, receive (in) then transmit (out). Returns the USB status. */
QLCAN_API int32_t QLCAN_CALL qlUSB_SetUSBParameters(uint32_t inTransferSize,
                                                    uint32_t outTransferSize);

/* ---- USB identity (the chip's EEPROM) ------------------------------------------------------ */

/* Reads the identity (the driver's record of its latest layout, Version 5, which holds the
 * fields of every chip family) and stores the vendor ID, product ID, maximum power (mA),
 * manufacturer (room for 32 bytes) and description (room for 64 bytes); texts are cut to fit and
 * always terminated.
 * Returns 0; the failing driver call's status, outputs untouched; QL_FT_INVALID_PARAMETER for a
 * null output. */
QLCAN_API int32_t QLCAN_CALL qlUSB_EE_Read(uint16_t* vendorId, uint16_t* productId,
                                           uint16_t* maxPower, char* manufacturer,
                                           char* description);

/* Reads the identity (Version 5, as qlUSB_EE_Read), replaces vendor ID, product ID, maximum
 * power, manufacturer (at most 31 characters) and description (at most 63; at most 40 characters
 * for both together, the driver's limit) and programs it back with the same Version; the serial
 * number, manufacturer ID, power flags and every chip-specific field are kept as read. A changed
 * description makes the device no adapter for the CAN family. Returns 0;
 * QL_FT_INVALID_PARAMETER for a missing or too long text (nothing programmed, no driver call);
 * otherwise the failing driver call's status (a failed read programs nothing). */
QLCAN_API int32_t QLCAN_CALL qlUSB_EE_Program(uint16_t vendorId, uint16_t productId,
                                              uint16_t maxPower, const char* manufacturer,
                                              const char* description);

/* Programs the adapter's default identity without reading first, in a record of Version 0:
 * vendor 0x105B, product 0x8022, "Orvalin Systems", "OV", "QL380 USB-CAN INTERFACE", serial
 * "QL000001", 99 mA, plug and play and remote wake-up on, everything else 0. Every adapter reset this way has the same serial number.
 * Returns the USB status of the program call. */
QLCAN_API int32_t QLCAN_CALL qlUSB_EE_ProgramToDefault(void);

#ifdef __cplusplus
}
#endif

#endif /* QLCAN_H */
