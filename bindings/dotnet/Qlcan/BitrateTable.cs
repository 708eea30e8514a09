// The bit-rate table, as the qlcan tool and the Python binding read it: lines "RATE = VALUE"
// (RATE in bit/s with an optional k or M; VALUE the firmware's 32-bit set-up value, decimal or
// 0x hex), "#" comments. Files, in order (a rate takes its value from the first that has it):
// the one $QLCAN_BITRATES names (it must be readable when set), the user's table and the system's:
// ${XDG_CONFIG_HOME:-$HOME/.config}/qlcan/bitrates and /etc/qlcan/bitrates on Linux,
// %APPDATA%\qlcan\bitrates and %PROGRAMDATA%\qlcan\bitrates on Windows.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Qlcan
{
    /// <summary>The merged bit-rate table of every file searched.</summary>
    public sealed class BitrateTable
    {
        public const string EnvironmentVariable = "QLCAN_BITRATES";
        readonly Dictionary<uint, uint> entries = new Dictionary<uint, uint>();
        readonly List<string> searched = new List<string>();

        /// <summary>Reads every table file (missing ones are skipped).</summary>
        /// <exception cref="BitrateTableException">a line that is no entry, a rate given twice in a
        /// file, a file that cannot be read, or a $QLCAN_BITRATES file that does not exist.</exception>
        public static BitrateTable Load()
        {
            var table = new BitrateTable();
            string named = Environment.GetEnvironmentVariable(EnvironmentVariable);
            if (!string.IsNullOrEmpty(named)) table.ReadFile(named, "$" + EnvironmentVariable + "=" + named, true);
            else table.searched.Add("$" + EnvironmentVariable);
            foreach (string path in DefaultPaths())
                table.ReadFile(path, path, false);
            return table;
        }

        /// <summary>The table of one text, for tests and for tables kept elsewhere.</summary>
        public static BitrateTable Parse(string text, string name)
        {
            var table = new BitrateTable();
            table.searched.Add(name);
            table.Merge(text, name);
            return table;
        }

        static IEnumerable<string> DefaultPaths()
        {
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                yield return Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.ApplicationData), "qlcan", "bitrates");
                yield return Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.CommonApplicationData), "qlcan", "bitrates");
                yield break;
            }
            string config = Environment.GetEnvironmentVariable("XDG_CONFIG_HOME");
            if (string.IsNullOrEmpty(config))
            {
                string home = Environment.GetEnvironmentVariable("HOME");
                config = string.IsNullOrEmpty(home) ? null : Path.Combine(home, ".config");
            }
            if (config != null) yield return Path.Combine(config, "qlcan", "bitrates");
            yield return "/etc/qlcan/bitrates";
        }

        void ReadFile(string path, string label, bool mustExist)
        {
            searched.Add(label);
            string text;
            try
            {
                text = File.ReadAllText(path, new UTF8Encoding(false, true));
            }
            catch (FileNotFoundException) when (!mustExist) { return; }
            catch (DirectoryNotFoundException) when (!mustExist) { return; }
            catch (FileNotFoundException) { throw new BitrateTableException(label + ": no such file"); }
            catch (DirectoryNotFoundException) { throw new BitrateTableException(label + ": no such file"); }
            catch (DecoderFallbackException) { throw new BitrateTableException(path + ": not UTF-8 text"); }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                throw new BitrateTableException(path + ": cannot be read: " + e.Message);
            }
            Merge(text, path);
        }

        void Merge(string text, string path)
        {
            var mine = new Dictionary<uint, int>();
            string[] lines = text.Split('\n');
            for (int i = 0; i < lines.Length; i++)
            {
                string body = lines[i];
                int hash = body.IndexOf('#');
                if (hash >= 0) body = body.Substring(0, hash);
                body = body.Trim(' ', '\t', '\r');
                if (body.Length == 0) continue;
                int equals = body.IndexOf('=');
                uint rate = 0, value = 0;
                if (equals < 0 || !TryRate(body.Substring(0, equals).Trim(), out rate) ||
                    !TryValue(body.Substring(equals + 1).Trim(), out value))
                    throw new BitrateTableException(path + ":" + (i + 1) + ": expected `RATE = VALUE`");
                if (mine.TryGetValue(rate, out int earlier))
                    throw new BitrateTableException(path + ":" + (i + 1) + ": bit rate " + rate +
                                                    " is given twice, on lines " + earlier + " and " + (i + 1));
                mine[rate] = i + 1;
                if (!entries.ContainsKey(rate)) entries[rate] = value;
            }
        }

        /// <summary>A bit rate as the tables write it: "500000", "500k", "1M".</summary>
        public static bool TryRate(string text, out uint rate)
        {
            rate = 0;
            ulong scale = 1;
            if (text.EndsWith("k", StringComparison.Ordinal)) { scale = 1000; text = text.Substring(0, text.Length - 1); }
            else if (text.EndsWith("M", StringComparison.Ordinal)) { scale = 1000000; text = text.Substring(0, text.Length - 1); }
            if (!AllDigits(text) || text.Length > 10) return false;
            ulong value = ulong.Parse(text) * scale;
            if (value == 0 || value > uint.MaxValue) return false;
            rate = (uint)value;
            return true;
        }

        static bool TryValue(string text, out uint value)
        {
            value = 0;
            if (text.StartsWith("0x", StringComparison.Ordinal))
            {
                string digits = text.Substring(2);
                if (digits.Length == 0 || digits.Length > 8) return false;
                foreach (char c in digits)
                    if (!Uri.IsHexDigit(c)) return false;
                value = Convert.ToUInt32(digits, 16);
                return true;
            }
            if (!AllDigits(text) || text.Length > 10) return false;
            ulong v = ulong.Parse(text);
            if (v > uint.MaxValue) return false;
            value = (uint)v;
            return true;
        }

        static bool AllDigits(string text)
        {
            if (text.Length == 0) return false;
            foreach (char c in text)
                if (c < '0' || c > '9') return false;
            return true;
        }

        /// <summary>The set-up value of <paramref name="bitsPerSecond"/>.</summary>
        /// <exception cref="BitrateTableException">no file searched has it; the message names them all.</exception>
        public uint SetupFor(uint bitsPerSecond)
        {
            if (entries.TryGetValue(bitsPerSecond, out uint value)) return value;
            throw new BitrateTableException(
                "no CAN set-up value for bit rate " + bitsPerSecond + ": none of " + string.Join(", ", searched) +
                " has it; add a line \"" + bitsPerSecond + " = 0x...\" with the adapter firmware's set-up value for that rate to one of them");
        }

        public bool Contains(uint bitsPerSecond) => entries.ContainsKey(bitsPerSecond);
    }
}
