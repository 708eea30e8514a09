using System;
using System.Text;

namespace Qlcan
{
    /// <summary>One classic CAN data frame, as the adapter sends and receives them.</summary>
    public readonly struct Frame : IEquatable<Frame>
    {
        /// <summary>Bit 31 of the library's identifier word: an extended (29-bit) identifier.</summary>
        public const uint ExtendedFlag = 0x80000000u;
        public const uint MaxStandardId = 0x7FF;
        public const uint MaxExtendedId = 0x1FFFFFFF;

        readonly byte[] data;

        /// <summary>A frame to send. <paramref name="dlc"/> defaults to the data's length; a data
        /// length code of 9 to 15 goes out unchanged with 8 data bytes.</summary>
        /// <exception cref="ArgumentException">an identifier out of range for its kind, more than
        /// 8 data bytes, or a data length code above 15.</exception>
        public Frame(uint id, byte[] data, bool extended = false, int dlc = -1)
        {
            data = data ?? Array.Empty<byte>();
            if (data.Length > 8)
                throw new ArgumentException("a CAN frame carries at most 8 data bytes; the adapter sends no CAN FD frames", nameof(data));
            if (id > (extended ? MaxExtendedId : MaxStandardId))
                throw new ArgumentException(extended ? "an extended identifier is at most 0x1FFFFFFF"
                                                     : "a standard identifier is at most 0x7FF (use extended: true)", nameof(id));
            if (dlc < -1 || dlc > 15) throw new ArgumentException("the data length code is 0 to 15", nameof(dlc));
            if (dlc >= 0 && dlc < data.Length)
                throw new ArgumentException("the data length code is below the number of data bytes", nameof(dlc));
            Id = id;
            Extended = extended;
            Dlc = (byte)(dlc < 0 ? data.Length : dlc);
            this.data = new byte[8];
            Array.Copy(data, this.data, data.Length);
            Timestamp = 0;
        }

        internal Frame(uint id, bool extended, byte dlc, byte[] all8, uint timestamp)
        {
            Id = id;
            Extended = extended;
            Dlc = dlc;
            data = all8;
            Timestamp = timestamp;
        }

        /// <summary>The identifier, without flag bits: 11 bits, or 29 when <see cref="Extended"/>.</summary>
        public uint Id { get; }
        public bool Extended { get; }
        /// <summary>The data length code, 0 to 15 (9 to 15 carry 8 bytes).</summary>
        public byte Dlc { get; }
        /// <summary>The adapter's time stamp of a received frame, in milliseconds; 0 for a frame built here.</summary>
        public uint Timestamp { get; }

        /// <summary>The data bytes the data length code covers (at most 8).</summary>
        public byte[] Data
        {
            get
            {
                var copy = new byte[Math.Min((int)Dlc, 8)];
                if (data != null) Array.Copy(data, copy, copy.Length);
                return copy;
            }
        }

        internal byte[] Wire8 => data ?? new byte[8];
        internal uint WireId => Extended ? Id | ExtendedFlag : Id;

        /// <summary>A received frame as qlCAN_Recv hands it out: identifier mode 1 stands for extended
        /// identifiers throughout; otherwise bit 31, or an identifier above 0x7FF, marks one.</summary>
        internal static Frame FromWire(uint id, byte dlc, byte[] all8, uint stamp, byte idMode)
        {
            bool extended = idMode == 1 || (id & ExtendedFlag) != 0 || (id & ~ExtendedFlag) > MaxStandardId;
            return new Frame(extended ? id & MaxExtendedId : id, extended, dlc, all8, stamp);
        }

        /// <summary>The frame in the usual Linux tools' notation: 123#DEADBEEF, 1F334455#11, 123#1122334455667788_C.</summary>
        public override string ToString()
        {
            var text = new StringBuilder(Extended ? Id.ToString("X8") : Id.ToString("X3"));
            text.Append('#');
            foreach (byte b in Data) text.Append(b.ToString("X2"));
            if (Dlc > 8) text.Append('_').Append(Dlc.ToString("X"));
            return text.ToString();
        }

        public bool Equals(Frame other)
        {
            if (Id != other.Id || Extended != other.Extended || Dlc != other.Dlc) return false;
            byte[] a = Data, b = other.Data;
            for (int i = 0; i < a.Length; i++)
                if (a[i] != b[i]) return false;
            return true;
        }

        public override bool Equals(object obj) => obj is Frame other && Equals(other);
        public override int GetHashCode() => (int)(Id * 31 + Dlc) ^ (Extended ? 1 << 30 : 0);
        public static bool operator ==(Frame a, Frame b) => a.Equals(b);
        public static bool operator !=(Frame a, Frame b) => !a.Equals(b);
    }
}
