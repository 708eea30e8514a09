// One QL380 adapter over the library's flat API. The library holds one device per process and
// its calls must not overlap, except that qlCAN_Send may run while another thread is inside
// qlCAN_Wait; two process-wide locks keep that rule: every call but a wait takes CallLock, every
// call but a send takes WaitLock, so a send runs beside a wait and beside nothing else.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Text;
using System.Threading;

namespace Qlcan
{
    /// <summary>The USB identity held in the chip's EEPROM.</summary>
    public sealed class Identity
    {
        public ushort VendorId { get; set; }
        public ushort ProductId { get; set; }
        /// <summary>Maximum power in mA.</summary>
        public ushort MaxPower { get; set; }
        public string Manufacturer { get; set; } = "";
        public string Description { get; set; } = "";
    }

    /// <summary>One adapter, opened by its position in <see cref="List"/> or by serial number.
    /// Dispose it (or use <c>using</c>) to close it; one adapter is open in a process at a time.</summary>
    public sealed class Adapter : IDisposable
    {
        static readonly object CallLock = new object();
        static readonly object WaitLock = new object();
        static Adapter current;

        // The library's wait blocks for at most this long before looking again; Receive waits in
        // slices no longer, so that other threads' calls get their turn.
        const int WaitSliceMs = 200;
        const int SerialRoom = 16;

        bool open;
        byte idMode;
        long failedReads;

        /// <summary>Opens the adapter at <paramref name="index"/> of <see cref="List"/>.</summary>
        /// <exception cref="ArgumentOutOfRangeException">no adapter at that position.</exception>
        /// <exception cref="UsbStatusException">the open failed.</exception>
        /// <exception cref="InvalidOperationException">another adapter is open in this process.</exception>
        public Adapter(int index) : this(SerialAt(index)) { }

        /// <summary>Opens the adapter with serial number <paramref name="serial"/>.</summary>
        /// <exception cref="UsbStatusException">the open failed (no such device, held by another program).</exception>
        /// <exception cref="InvalidOperationException">another adapter is open in this process.</exception>
        public Adapter(string serial)
        {
            if (serial == null) throw new ArgumentNullException(nameof(serial));
            Serial = serial;
            lock (WaitLock)
                lock (CallLock)
                {
                    if (current != null)
                        throw new InvalidOperationException("adapter " + current.Serial + " is open; the library drives one at a time");
                    Open();
                    current = this;
                }
        }

        /// <summary>The serial numbers of the attached adapters, in the driver's order.</summary>
        public static IReadOnlyList<string> List()
        {
            lock (WaitLock)
                lock (CallLock)
                {
                    int count = Native.qlCAN_ListDevices();
                    if (count < 0) throw new QlcanException("qlCAN_ListDevices", count, "the driver cannot list devices");
                    var serials = new List<string>(count);
                    var buffer = new byte[SerialRoom + 1];
                    for (uint i = 0; i < count; i++)
                    {
                        Array.Clear(buffer, 0, buffer.Length);
                        int status = Native.qlCAN_GetSerial(i, buffer);
                        CheckUsb("qlCAN_GetSerial", status);
                        serials.Add(Text(buffer));
                    }
                    return serials;
                }
        }

        /// <summary>The library's version, 1.10.</summary>
        public static Version LibraryVersion
        {
            get
            {
                lock (WaitLock)
                    lock (CallLock)
                    {
                        int result = Native.qlDLL_Version(out byte major, out byte minor);
                        if (result != 0) throw new QlcanException("qlDLL_Version", result, "no version");
                        return new Version(major, minor);
                    }
            }
        }

        static string SerialAt(int index)
        {
            IReadOnlyList<string> serials = List();
            if (index < 0 || index >= serials.Count)
                throw new ArgumentOutOfRangeException(nameof(index), index,
                                                      serials.Count == 0 ? "no adapter is attached" : "there are " + serials.Count + " adapters");
            return serials[index];
        }

        public string Serial { get; }
        public bool IsOpen => open;

        /// <summary>The identifier mode given to the latest <see cref="Init"/>.</summary>
        public byte IdMode => idMode;

        void Open()
        {
            int status = Native.qlCAN_SerialOpen(Serial);
            if (status == (int)UsbStatus.DeviceNotOpened)
                throw new UsbStatusException("qlCAN_SerialOpen", status, "the adapter is held by another program; close it there first");
            CheckUsb("qlCAN_SerialOpen", status);
            open = true;
        }

        void Reopen()
        {
            open = false;
            Open();
        }

        /// <summary>Closes the adapter; closing a closed adapter does nothing.</summary>
        public void Dispose()
        {
            lock (WaitLock)
                lock (CallLock)
                {
                    if (current == this) current = null;
                    if (!open) return;
                    open = false;
                    Native.qlCAN_Close();
                }
        }

        void RequireOpen()
        {
            if (!open) throw new ObjectDisposedException(nameof(Adapter), "the adapter is closed");
        }

        // ---- CAN traffic

        /// <summary>Sets up the adapter's CAN side with the firmware's 32-bit set-up value and
        /// discards every frame received so far. Identifier mode 1 sets bit 31 on every sent
        /// identifier and marks every received one extended.</summary>
        /// <exception cref="NoResponseException">the adapter did not acknowledge.</exception>
        public void Init(uint setupValue = 0, byte idMode = 0)
        {
            int result;
            lock (WaitLock)
                lock (CallLock)
                {
                    RequireOpen();
                    result = Native.qlCAN_Init(setupValue, idMode);
                    this.idMode = idMode;
                }
            if (result != 0) throw new NoResponseException("qlCAN_Init", result, "the adapter did not acknowledge the set-up");
        }

        /// <summary>As <see cref="Init"/>, with the set-up value the bit-rate table gives
        /// <paramref name="bitsPerSecond"/> (the table the qlcan tool reads).</summary>
        /// <exception cref="BitrateTableException">no table has the rate.</exception>
        public void SetBitrate(uint bitsPerSecond, byte idMode = 0) => Init(BitrateTable.Load().SetupFor(bitsPerSecond), idMode);

        /// <summary>Sends one frame; <paramref name="flags"/> (0 to 15) go into the firmware's flags nibble.</summary>
        /// <exception cref="QlcanException">the USB write failed.</exception>
        public void Send(Frame frame, byte flags = 0)
        {
            if (flags > 15) throw new ArgumentOutOfRangeException(nameof(flags), flags, "flags are 0 to 15");
            int result;
            lock (CallLock)
            {
                RequireOpen();
                result = Native.qlCAN_Send(frame.WireId, frame.Dlc, frame.Wire8, flags);
            }
            if (result != 0) throw new QlcanException("qlCAN_Send", result, "the USB write failed");
        }

        /// <summary>Sends a frame built from its parts (see <see cref="Frame"/>).</summary>
        public void Send(uint id, byte[] data, bool extended = false) => Send(new Frame(id, data, extended));

        /// <summary>The oldest received frame, waiting up to <paramref name="timeout"/> for one
        /// (<see cref="Timeout.InfiniteTimeSpan"/>: no limit; zero: look once); null when none came.
        /// The wait blocks in the library (qlCAN_Wait); another thread's <see cref="Send(Frame, byte)"/>
        /// runs beside it. A failed USB read is counted in <see cref="FailedReads"/> and receiving
        /// goes on.</summary>
        /// <exception cref="AdapterGoneException">the adapter is gone: receiving has ended (frames
        /// received before were handed out first).</exception>
        public Frame? Receive(TimeSpan timeout)
        {
            bool forever = timeout == Timeout.InfiniteTimeSpan;
            if (!forever && timeout < TimeSpan.Zero) throw new ArgumentOutOfRangeException(nameof(timeout));
            var clock = Stopwatch.StartNew();
            var data = new byte[8];
            while (true)
            {
                int result;
                uint id, stamp;
                byte dlc;
                lock (WaitLock)
                    lock (CallLock)
                    {
                        RequireOpen();
                        result = Native.qlCAN_Recv(out id, out dlc, data, out stamp);
                    }
                switch (result)
                {
                    case 0: return Frame.FromWire(id, dlc, data, stamp, idMode);
                    case 5:
                        // Reported once; what the read delivered is taken in. Go on.
                        Interlocked.Increment(ref failedReads);
                        continue;
                    case 2: throw new AdapterGoneException("qlCAN_Recv", result);
                    case 1: break;
                    default: throw new QlcanException("qlCAN_Recv", result, "unexpected result");
                }
                long left = forever ? WaitSliceMs : (long)timeout.TotalMilliseconds - clock.ElapsedMilliseconds;
                if (left <= 0) return null;
                uint slice = (uint)Math.Min(left, WaitSliceMs);
                long before = clock.ElapsedMilliseconds;
                int waited;
                lock (WaitLock)
                {
                    RequireOpen();
                    waited = Native.qlCAN_Wait(slice);
                }
                // A driver without a receive queue query answers 1 at once: do not spin on it.
                if (waited == 1 && clock.ElapsedMilliseconds == before) Thread.Sleep(1);
                // 0 and 2 both go back to qlCAN_Recv, which hands out what is there first.
            }
        }

        /// <summary>Frames waiting in the library (nothing new is taken in).</summary>
        public int Pending => Native.qlCAN_Recv_Status();

        /// <summary>Frames the library's full receive store dropped since it was loaded (wraps at 2^32).</summary>
        public uint Dropped => Native.qlCAN_Recv_Dropped();

        /// <summary>Failed USB reads that receiving went on from, since this adapter was opened.</summary>
        public long FailedReads => Interlocked.Read(ref failedReads);

        /// <summary>Resets the USB chip and discards every received frame.</summary>
        public void Reset() => Check("qlCAN_Reset", () => Native.qlCAN_Reset());

        // ---- Adapter services

        public void WriteConfig(ushort word0, ushort word1, ushort word2, ushort word3) =>
            Service("qlCFG_Write", () => Native.qlCFG_Write(word0, word1, word2, word3));

        public ushort[] ReadConfig()
        {
            ushort a = 0, b = 0, c = 0, d = 0;
            Service("qlCFG_Read", () => Native.qlCFG_Read(out a, out b, out c, out d));
            return new[] { a, b, c, d };
        }

        /// <summary>Writes one piece of the configuration stream (at most 98 bytes), and saves it when asked.</summary>
        public void WriteConfigStream(byte[] piece, bool save = false)
        {
            Limit(piece, Native.StreamPieceMax, nameof(piece));
            Service(save ? "qlCFG_Stream_Save" : "qlCFG_Stream_Write",
                    () => save ? Native.qlCFG_Stream_Save(piece, (uint)piece.Length) : Native.qlCFG_Stream_Write(piece, (uint)piece.Length));
        }

        public byte[] ReadConfigStream() => Response("qlCFG_Stream_Read", b => Native.qlCFG_Stream_Read(b));
        public byte[] ReadBuffer(byte selector) => Response("qlBUF_Read", b => Native.qlBUF_Read(b, selector));

        /// <summary>Writes at most 148 bytes to the adapter's buffer.</summary>
        public void WriteBuffer(byte[] data)
        {
            Limit(data, Native.BufferWriteMax, nameof(data));
            Service("qlBUF_Write", () => Native.qlBUF_Write(data, (uint)data.Length));
        }

        /// <summary>Reads a memory byte. The library opens USB device index 0 for it: with several
        /// devices attached, the adapter must be device 0.</summary>
        public byte ReadMemory(ushort address)
        {
            int value = Locked(() => Native.qlMEM_Read_Byte(address));
            if (value < 0) throw new NoResponseException("qlMEM_Read_Byte", value, "the adapter did not answer");
            return (byte)value;
        }

        public void WriteMemory(ushort address, byte value) => Service("qlMEM_Write_Byte", () => Native.qlMEM_Write_Byte(address, value));

        /// <summary>The firmware's two version bytes. The library closes the adapter for it; it is
        /// opened again afterwards (about 1.2 s in all), so set it up again before traffic.</summary>
        public byte[] FirmwareVersion() => FirmwarePair("qlFW_Version", true);

        /// <summary>The firmware's two checksum bytes (as <see cref="FirmwareVersion"/>).</summary>
        public byte[] FirmwareChecksum() => FirmwarePair("qlFW_Checksum", false);

        byte[] FirmwarePair(string call, bool version)
        {
            int result;
            byte first, second;
            lock (WaitLock)
                lock (CallLock)
                {
                    RequireOpen();
                    try
                    {
                        result = version ? Native.qlFW_Version(out first, out second) : Native.qlFW_Checksum(out first, out second);
                    }
                    finally
                    {
                        Reopen();
                    }
                }
            if (result != 0) throw new NoResponseException(call, result, "the adapter did not answer");
            return new[] { first, second };
        }

        /// <summary>The pending data report (or a response no command took), or null when nothing is
        /// pending. A one-byte report of 0x00 reads as null: the library reports one byte and none alike.</summary>
        public byte[] ReadData()
        {
            var buffer = new byte[Native.ResponseMax];
            int result = Locked(() => Native.qlDAT_Read(buffer));
            if (result < 0) throw new QlcanException("qlDAT_Read", result, "nothing could be read");
            if (result == 0) return buffer[0] != 0 ? new[] { buffer[0] } : null;
            var data = new byte[result + 1];
            Array.Copy(buffer, data, data.Length);
            return data;
        }

        // ---- Bootloader (firmware update): EnterBootloader, EraseFlash / WriteFlash / ReadFlash /
        // BootloaderVersion, then LeaveBootloader.

        public void EnterBootloader() => Check("qlBT_Open", () => Native.qlBT_Open());
        public void EraseFlash() => Check("qlBT_Erase", () => Native.qlBT_Erase());

        /// <summary>Writes at most 182 bytes of flash at <paramref name="address"/>.</summary>
        public void WriteFlash(uint address, byte[] data)
        {
            Limit(data, Native.BootWriteMax, nameof(data));
            Check("qlBT_Write", () => Native.qlBT_Write(address, (byte)data.Length, data));
        }

        /// <summary>Reads at most 188 bytes of flash at <paramref name="address"/>.</summary>
        public byte[] ReadFlash(uint address, int count)
        {
            if (count < 0 || count > Native.BootReadMax) throw new ArgumentOutOfRangeException(nameof(count), count, "0 to 188 bytes");
            var buffer = new byte[count];
            Check("qlBT_Read", () => Native.qlBT_Read(address, (byte)count, buffer));
            return buffer;
        }

        public byte[] BootloaderVersion()
        {
            byte a = 0, b = 0, c = 0, d = 0;
            Check("qlBT_Version", () => Native.qlBT_Version(out a, out b, out c, out d));
            return new[] { a, b, c, d };
        }

        /// <summary>Leaves the bootloader; the library closes the device, and it is opened again here.</summary>
        public void LeaveBootloader()
        {
            int result;
            lock (WaitLock)
                lock (CallLock)
                {
                    RequireOpen();
                    result = Native.qlBT_Close();
                    Reopen();
                }
            if (result != 0) throw new QlcanException("qlBT_Close", result, "the leave command could not be written");
        }

        // ---- The USB chip

        /// <summary>Reads up to <paramref name="count"/> raw bytes straight from the chip.</summary>
        public byte[] UsbRead(int count)
        {
            if (count < 0) throw new ArgumentOutOfRangeException(nameof(count));
            var buffer = new byte[count];
            int n = Locked(() => Native.qlUSB_Read(buffer, (uint)count));
            if (n < 0) throw new QlcanException("qlUSB_Read", n, "the read failed");
            Array.Resize(ref buffer, n);
            return buffer;
        }

        public void UsbWrite(byte[] data) => Usb("qlUSB_Write", () => Native.qlUSB_Write(data ?? throw new ArgumentNullException(nameof(data)), (uint)data.Length));
        public void PurgeReceiveQueue() => Usb("qlUSB_PurgeRX", () => Native.qlUSB_PurgeRX());
        public void PurgeTransmitQueue() => Usb("qlUSB_PurgeTX", () => Native.qlUSB_PurgeTX());
        /// <summary>Resets the chip only: received CAN frames stay (compare <see cref="Reset"/>).</summary>
        public void ResetChip() => Usb("qlUSB_ResetDevice", () => Native.qlUSB_ResetDevice());

        /// <summary>Bytes waiting in the chip's receive and transmit queues.</summary>
        public (uint Receive, uint Transmit) QueueStatus()
        {
            uint rx = 0, tx = 0;
            Usb("qlUSB_GetStatus", () => Native.qlUSB_GetStatus(out rx, out tx));
            return (rx, tx);
        }

        public void SetBitMode(byte mask, byte mode) => Usb("qlUSB_SetBitMode", () => Native.qlUSB_SetBitMode(mask, mode));

        public byte GetBitMode()
        {
            byte pins = 0;
            Usb("qlUSB_GetBitMode", () => Native.qlUSB_GetBitMode(out pins));
            return pins;
        }

        /// <summary>The chip's latency timer in ms.</summary>
        public byte LatencyTimer
        {
            get
            {
                byte value = 0;
                Usb("qlUSB_GetLatencyTimer", () => Native.qlUSB_GetLatencyTimer(out value));
                return value;
            }
            set => Usb("qlUSB_SetLatencyTimer", () => Native.qlUSB_SetLatencyTimer(value));
        }

        public void SetTransferSizes(uint receive, uint transmit) =>
            Usb("qlUSB_SetUSBParameters", () => Native.qlUSB_SetUSBParameters(receive, transmit));

        public Identity ReadIdentity()
        {
            ushort vendor = 0, product = 0, power = 0;
            var manufacturer = new byte[32];
            var description = new byte[64];
            Usb("qlUSB_EE_Read", () => Native.qlUSB_EE_Read(out vendor, out product, out power, manufacturer, description));
            return new Identity { VendorId = vendor, ProductId = product, MaxPower = power,
                                  Manufacturer = Text(manufacturer), Description = Text(description) };
        }

        /// <summary>Programs vendor and product ID, maximum power, manufacturer (at most 31
        /// characters) and description (at most 63; at most 40 for both together); the rest of the
        /// identity is kept. A description other than "QL380 USB-CAN INTERFACE" makes the device
        /// no adapter for <see cref="List"/>.</summary>
        public void ProgramIdentity(Identity identity)
        {
            if (identity == null) throw new ArgumentNullException(nameof(identity));
            string maker = identity.Manufacturer ?? "", description = identity.Description ?? "";
            if (maker.Length > Native.ManufacturerMax || description.Length > Native.DescriptionMax ||
                maker.Length + description.Length > Native.ManufacturerAndDescriptionMax)
                throw new ArgumentException("manufacturer at most 31, description at most 63, both together at most 40 characters");
            Usb("qlUSB_EE_Program", () => Native.qlUSB_EE_Program(identity.VendorId, identity.ProductId, identity.MaxPower, maker, description));
        }

        /// <summary>Programs the adapter's default identity (serial number "QL000001" included).</summary>
        public void ProgramDefaultIdentity() => Usb("qlUSB_EE_ProgramToDefault", () => Native.qlUSB_EE_ProgramToDefault());

        // ---- Helpers

        int Locked(Func<int> call)
        {
            lock (WaitLock)
                lock (CallLock)
                {
                    RequireOpen();
                    return call();
                }
        }

        void Check(string name, Func<int> call)
        {
            int result = Locked(call);
            if (result != 0) throw new QlcanException(name, result, "the call failed");
        }

        void Service(string name, Func<int> call)
        {
            int result = Locked(call);
            if (result != 0) throw new NoResponseException(name, result, "the adapter did not answer");
        }

        void Usb(string name, Func<int> call) => CheckUsb(name, Locked(call));

        byte[] Response(string name, Func<byte[], int> call)
        {
            var buffer = new byte[Native.ResponseMax];
            int count = Locked(() => call(buffer));
            if (count < 0) throw new QlcanException(name, count, "the call failed");
            Array.Resize(ref buffer, count);
            return buffer;
        }

        static void Limit(byte[] data, int max, string name)
        {
            if (data == null) throw new ArgumentNullException(name);
            if (data.Length > max) throw new ArgumentException("at most " + max + " bytes", name);
        }

        static void CheckUsb(string call, int status)
        {
            if (status != (int)UsbStatus.Ok) throw new UsbStatusException(call, status);
        }

        static string Text(byte[] zeroTerminated)
        {
            int n = Array.IndexOf(zeroTerminated, (byte)0);
            return Encoding.GetEncoding("ISO-8859-1").GetString(zeroTerminated, 0, n < 0 ? zeroTerminated.Length : n);
        }
    }
}
