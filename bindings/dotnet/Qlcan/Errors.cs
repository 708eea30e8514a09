using System;

namespace Qlcan
{
    /// <summary>A call of the library failed. <see cref="Call"/> names the export, <see cref="Result"/>
    /// is what it returned (a USB status, a library code or -1, as qlcan.h says for that export).</summary>
    public class QlcanException : Exception
    {
        public QlcanException(string call, int result, string message)
            : base(call + ": " + message)
        {
            Call = call;
            Result = result;
        }

        public string Call { get; }
        public int Result { get; }
    }

    /// <summary>A USB-status call returned a status other than <see cref="UsbStatus.Ok"/>.</summary>
    public class UsbStatusException : QlcanException
    {
        public UsbStatusException(string call, int status, string message = null)
            : base(call, status, message ?? ("the driver answered " + StatusName(status)))
        {
        }

        public UsbStatus Status => (UsbStatus)Result;

        /// <summary>The driver's name of a status code ("FT_DEVICE_NOT_FOUND" for 2).</summary>
        public static string StatusName(int status)
        {
            string[] names = {
                "FT_OK", "FT_INVALID_HANDLE", "FT_DEVICE_NOT_FOUND", "FT_DEVICE_NOT_OPENED", "FT_IO_ERROR",
                "FT_INSUFFICIENT_RESOURCES", "FT_INVALID_PARAMETER", "FT_INVALID_BAUD_RATE",
                "FT_DEVICE_NOT_OPENED_FOR_ERASE", "FT_DEVICE_NOT_OPENED_FOR_WRITE", "FT_FAILED_TO_WRITE_DEVICE",
                "FT_EEPROM_READ_FAILED", "FT_EEPROM_WRITE_FAILED", "FT_EEPROM_ERASE_FAILED", "FT_EEPROM_NOT_PRESENT",
                "FT_EEPROM_NOT_PROGRAMMED", "FT_INVALID_ARGS", "FT_NOT_SUPPORTED", "FT_OTHER_ERROR",
                "FT_DEVICE_LIST_NOT_READY" };
            return status >= 0 && status < names.Length ? names[status] : "FT_UNKNOWN_STATUS";
        }
    }

    /// <summary>The adapter did not answer a command within the library's wait.</summary>
    public class NoResponseException : QlcanException
    {
        public NoResponseException(string call, int result, string message) : base(call, result, message) { }
    }

    /// <summary>Receiving has ended: the receive queue could not be asked (the adapter was unplugged)
    /// or no device is held. Frames received before it were handed out first. A failed USB read
    /// that receiving goes on from is no exception: <see cref="Adapter.FailedReads"/> counts it.</summary>
    public class AdapterGoneException : QlcanException
    {
        public AdapterGoneException(string call, int result)
            : base(call, result, "the adapter is gone (unplugged?): its receive queue cannot be read")
        {
        }
    }

    /// <summary>No bit-rate table names the bit rate asked for, or a table file is broken.</summary>
    public class BitrateTableException : Exception
    {
        public BitrateTableException(string message) : base(message) { }
    }
}
