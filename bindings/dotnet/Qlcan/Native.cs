// The library's C API, one declaration per export of qlcan.h, in the header's order and with its
// names. Every call uses CallingConvention.Winapi: __stdcall on 32-bit Windows, where the exports
// are stdcall, and the platform's one convention everywhere else (x64 Windows, Linux).
//
// Texts are the header's zero-terminated 8-bit strings: inputs go as ANSI strings, outputs come
// back in byte buffers the caller supplies (see Adapter for the sizes). Results are the header's
// int32_t: a USB status (see UsbStatus), a library code (0 success, 1 failure or nothing, 2 and 5
// receive errors) or a count, as each declaration in qlcan.h says.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Qlcan
{
    /// <summary>The driver's status codes, as the USB-status calls of the library return them.</summary>
    public enum UsbStatus
    {
        Ok = 0,
        InvalidHandle = 1,
        DeviceNotFound = 2,
        DeviceNotOpened = 3,
        IoError = 4,
        InsufficientResources = 5,
        InvalidParameter = 6,
        InvalidBaudRate = 7,
        DeviceNotOpenedForErase = 8,
        DeviceNotOpenedForWrite = 9,
        FailedToWriteDevice = 10,
        EepromReadFailed = 11,
        EepromWriteFailed = 12,
        EepromEraseFailed = 13,
        EepromNotPresent = 14,
        EepromNotProgrammed = 15,
        InvalidArgs = 16,
        NotSupported = 17,
        OtherError = 18,
        DeviceListNotReady = 19,
    }

    /// <summary>The library's exports as qlcan.h declares them. Prefer <see cref="Adapter"/>.</summary>
    public static class Native
    {
        /// <summary>The library's name as DllImport takes it: qlcan.dll on Windows; on Linux the
        /// assembly's .config maps it to libqlcan.so.1.</summary>
        public const string Library = "qlcan";
        const CallingConvention Call = CallingConvention.Winapi;

        /// <summary>Room a caller gives a call that copies response data.</summary>
        public const int ResponseMax = 297;
        public const int StreamPieceMax = 98;
        public const int BufferWriteMax = 148;
        public const int BootWriteMax = 182;
        public const int BootReadMax = 188;
        public const int ManufacturerMax = 31;
        public const int DescriptionMax = 63;
        public const int ManufacturerAndDescriptionMax = 40;
        /// <summary>The USB description that makes a device an adapter.</summary>
        public const string AdapterDescription = "QL380 USB-CAN INTERFACE";

        static Native()
        {
            WindowsLoader.LoadBesideAssembly();
        }

        // ---- CAN: discovery and opening
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_ListDevices();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_GetSerial(uint listIndex, [Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Open();
        [DllImport(Library, CallingConvention = Call, CharSet = CharSet.Ansi, BestFitMapping = false)]
        public static extern int qlCAN_SerialOpen(string serialNumber);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Close();

        // ---- CAN: traffic
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Init(uint setupValue, byte idMode);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Send(uint id, byte dlc, [In] byte[] data, byte flags);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Recv(out uint id, out byte dlc, [Out] byte[] data, out uint timeStamp);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Recv_Status();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Wait(uint timeoutMs);
        [DllImport(Library, CallingConvention = Call)] public static extern uint qlCAN_Recv_Dropped();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCAN_Reset();

        // ---- Configuration
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCFG_Write(ushort word0, ushort word1, ushort word2, ushort word3);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCFG_Read(out ushort word0, out ushort word1, out ushort word2, out ushort word3);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCFG_Stream_Write([In] byte[] data, uint count);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCFG_Stream_Save([In] byte[] data, uint count);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlCFG_Stream_Read([Out] byte[] buffer);

        // ---- Buffer, memory, firmware, data, version
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBUF_Read([Out] byte[] buffer, byte selector);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBUF_Write([In] byte[] data, uint count);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlMEM_Read_Byte(ushort address);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlMEM_Write_Byte(ushort address, byte value);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlFW_Version(out byte first, out byte second);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlFW_Checksum(out byte first, out byte second);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlDAT_Read([Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlDLL_Version(out byte major, out byte minor);

        // ---- Bootloader
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Open();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Erase();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Write(uint address, byte count, [In] byte[] data);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Read(uint address, byte count, [Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Version(out byte version1, out byte version2, out byte version3, out byte version4);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlBT_Close();

        // ---- USB pass-through
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_Open();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_Close();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_ListDevices();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetSerial(uint deviceIndex, [Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetDesc(uint deviceIndex, [Out] byte[] buffer);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_Read([Out] byte[] buffer, uint count);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_Write([In] byte[] buffer, uint count);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_PurgeRX();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_PurgeTX();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_ResetDevice();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetQueueStatus();
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetStatus(out uint rxBytes, out uint txBytes);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_SetBitMode(byte mask, byte mode);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetBitMode(out byte pins);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_SetLatencyTimer(byte latency);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_GetLatencyTimer(out byte latency);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_SetUSBParameters(uint inTransferSize, uint outTransferSize);

        // ---- USB identity (the chip's EEPROM)
        [DllImport(Library, CallingConvention = Call)]
        public static extern int qlUSB_EE_Read(out ushort vendorId, out ushort productId, out ushort maxPower,
                                               [Out] byte[] manufacturer, [Out] byte[] description);
        [DllImport(Library, CallingConvention = Call, CharSet = CharSet.Ansi, BestFitMapping = false)]
        public static extern int qlUSB_EE_Program(ushort vendorId, ushort productId, ushort maxPower,
                                                  string manufacturer, string description);
        [DllImport(Library, CallingConvention = Call)] public static extern int qlUSB_EE_ProgramToDefault();
    }

    // One AnyCPU assembly for both bitnesses on Windows: the DLL of the process's bitness is loaded
    // from x64\ or x86\ beside the assembly before the first call, so that DllImport("qlcan") finds
    // it loaded. Elsewhere the loader's own search (and the .config's dllmap) does the work.
    static class WindowsLoader
    {
        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);

        internal static void LoadBesideAssembly()
        {
            if (Environment.OSVersion.Platform != PlatformID.Win32NT) return;
            string here = Path.GetDirectoryName(typeof(WindowsLoader).Assembly.Location) ?? "";
            string path = Path.Combine(here, Environment.Is64BitProcess ? "x64" : "x86", "qlcan.dll");
            // A DLL found elsewhere (beside the program, on PATH) is used when there is none here.
            if (File.Exists(path)) LoadLibraryW(path);
        }
    }
}
