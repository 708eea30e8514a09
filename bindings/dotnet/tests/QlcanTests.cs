// The .NET binding against the built library and the simulated adapter (libftd2xx.so from the
// simulator, found through LD_LIBRARY_PATH). A small runner of its own: every public static void
// method of Tests is one test; the last line is "N passed, N failed".
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Qlcan;

static class Sim
{
    const string Lib = "ftd2xx";
    [DllImport(Lib)] public static extern void qlsim_reset();
    [DllImport(Lib)] public static extern int qlsim_attach(string serial, string description);
    [DllImport(Lib)] public static extern int qlsim_unplug_after(int dev, uint ms);
    [DllImport(Lib)] public static extern void qlsim_fail(string entry, uint status, int times);
    [DllImport(Lib)] public static extern void qlsim_clear_faults();
    [DllImport(Lib)] public static extern void qlsim_loopback(int dev, int on);
    [DllImport(Lib)] public static extern int qlsim_inject_can(int dev, uint id, byte dlc, byte[] data, uint stamp);
    [DllImport(Lib)] public static extern int qlsim_fw_setup(int dev, out uint setupValue, out byte idMode);
    [DllImport(Lib)] public static extern int qlsim_fw_version_set(int dev, byte major, byte minor);
    [DllImport(Lib)] public static extern uint qlsim_can_sent(int dev);
}

class AssertionFailed : Exception
{
    public AssertionFailed(string message) : base(message) { }
}

static class Check
{
    public static void That(bool condition, string what)
    {
        if (!condition) throw new AssertionFailed(what);
    }

    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new AssertionFailed(what + ": expected " + expected + ", got " + actual);
    }

    public static TException Throws<TException>(Action action, string what) where TException : Exception
    {
        try
        {
            action();
        }
        catch (TException e)
        {
            return e;
        }
        catch (Exception e)
        {
            throw new AssertionFailed(what + ": threw " + e.GetType().Name + " (" + e.Message + "), not " + typeof(TException).Name);
        }
        throw new AssertionFailed(what + ": nothing thrown");
    }
}

static class Tests
{
    public static string Header;

    // Every export of qlcan.h is declared once in Native, with the header's name, its number of
    // parameters and CallingConvention.Winapi (stdcall on 32-bit Windows).
    public static void EveryExportIsDeclaredOnceWithTheWinapiConvention()
    {
        string text = File.ReadAllText(Header);
        var exports = new Dictionary<string, int>();
        foreach (Match m in Regex.Matches(text, @"QLCAN_API\s+\w+\s+QLCAN_CALL\s+(\w+)\s*\(([^)]*)\)"))
        {
            string parameters = Regex.Replace(m.Groups[2].Value, @"\s+", " ").Trim();
            exports.Add(m.Groups[1].Value, parameters == "void" ? 0 : parameters.Split(',').Length);
        }
        Check.Equal(51, exports.Count, "exports in qlcan.h");
        var declared = new Dictionary<string, int>();
        foreach (MethodInfo method in typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static))
        {
            var import = method.GetCustomAttribute<DllImportAttribute>();
            if (import == null) continue;
            Check.Equal(Native.Library, import.Value, method.Name + "'s library");
            Check.Equal(CallingConvention.Winapi, import.CallingConvention, method.Name + "'s calling convention");
            string entry = import.EntryPoint ?? method.Name;
            Check.That(exports.ContainsKey(entry), entry + " is no export of qlcan.h");
            declared[entry] = declared.TryGetValue(entry, out int n) ? n + 1 : 1;
            Check.Equal(exports[entry], method.GetParameters().Length, entry + "'s parameters");
        }
        foreach (string name in exports.Keys)
            Check.Equal(1, declared.TryGetValue(name, out int n) ? n : 0, "declarations of " + name);
    }

    public static void ListsOpensAndCarriesFramesBothWays()
    {
        Sim.qlsim_reset();
        Check.That(Sim.qlsim_attach("QL000002", null) >= 0, "second adapter attached");
        Sim.qlsim_attach("FT0001", "Another device");
        Check.That(Adapter.List().SequenceEqual(new[] { "QL000001", "QL000002" }), "the two adapters listed: " + string.Join(",", Adapter.List()));
        Check.Equal(new Version(1, 10), Adapter.LibraryVersion, "library version");
        Check.Equal(Environment.GetEnvironmentVariable("QLCAN_PROJECT_VERSION") + ".0",
                    typeof(Adapter).Assembly.GetName().Version.ToString(), "the assembly's version");
        using (var adapter = new Adapter(1))
        {
            Check.Equal("QL000002", adapter.Serial, "opened by index");
            adapter.Init(0x1C);
            Sim.qlsim_fw_setup(1, out uint setup, out byte mode);
            Check.Equal(0x1Cu, setup, "set-up value on the wire");
            Sim.qlsim_loopback(1, 1);
            var frames = new[] {
                new Frame(0x123, new byte[] { 0xDE, 0xAD, 0xBE, 0xEF }),
                new Frame(0x1F334455, new byte[] { 0x11 }, extended: true),
                new Frame(0x7FF, new byte[8] { 1, 2, 3, 4, 5, 6, 7, 8 }, dlc: 12),
                new Frame(0x000, new byte[0]),
            };
            foreach (Frame f in frames) adapter.Send(f);
            foreach (Frame f in frames)
            {
                Frame? got = adapter.Receive(TimeSpan.FromSeconds(10));
                Check.That(got.HasValue, "echo of " + f);
                Check.Equal(f.ToString(), got.Value.ToString(), "echoed frame");
            }
            Check.Equal("7FF#0102030405060708_C", frames[2].ToString(), "a data length code above 8 in the notation");
            var clock = Stopwatch.StartNew();
            Check.That(adapter.Receive(TimeSpan.FromMilliseconds(50)) == null, "nothing more");
            Check.That(clock.ElapsedMilliseconds >= 45, "the time-out was waited: " + clock.ElapsedMilliseconds + " ms");
        }
        using (var again = new Adapter("QL000001"))
            Check.That(again.IsOpen, "opened by serial");
        Check.Throws<UsbStatusException>(() => new Adapter("NOSUCH"), "an absent serial number");
        Check.Throws<ArgumentOutOfRangeException>(() => new Adapter(5), "an index past the listing");
    }

    public static void OneAdapterAtATimeAndClosedMeansClosed()
    {
        Sim.qlsim_reset();
        var first = new Adapter(0);
        Check.Throws<InvalidOperationException>(() => new Adapter(0), "a second adapter while one is open");
        first.Dispose();
        first.Dispose();
        Check.Throws<ObjectDisposedException>(() => first.Send(new Frame(1, new byte[0])), "send after close");
    }

    public static void FramesTheAdapterCannotCarryAreRefused()
    {
        Check.Throws<ArgumentException>(() => new Frame(0x123, new byte[12]), "12 data bytes");
        Check.Throws<ArgumentException>(() => new Frame(0x800, new byte[0]), "a standard identifier above 7FF");
        Check.Throws<ArgumentException>(() => new Frame(0x20000000, new byte[0], extended: true), "an extended identifier above 29 bits");
        Check.Throws<ArgumentException>(() => new Frame(0x1, new byte[4], dlc: 2), "a data length code below the data");
    }

    // A send runs beside a receive that is blocked in the library's wait.
    public static void ASendGoesOutWhileAnotherThreadWaits()
    {
        Sim.qlsim_reset();
        using (var adapter = new Adapter(0))
        {
            adapter.Init();
            Sim.qlsim_loopback(0, 1);
            Frame? got = null;
            var waiting = new Thread(() => got = adapter.Receive(TimeSpan.FromSeconds(30)));
            waiting.Start();
            Thread.Sleep(20);
            adapter.Send(new Frame(0x321, new byte[] { 9 }));
            Check.That(waiting.Join(TimeSpan.FromSeconds(30)), "the waiting thread ended");
            Check.Equal("321#09", got.HasValue ? got.Value.ToString() : "none", "frame received by the waiting thread");
        }
    }

    // An unplug ends receiving with AdapterGoneException, after the frames received before it.
    public static void AnUnplugEndsReceivingAfterTheFramesBeforeIt()
    {
        Sim.qlsim_reset();
        using (var adapter = new Adapter(0))
        {
            adapter.Init();
            Sim.qlsim_inject_can(0, 0x100, 1, new byte[8] { 7, 0, 0, 0, 0, 0, 0, 0 }, 0);
            Check.Equal("100#07", adapter.Receive(TimeSpan.FromSeconds(10))?.ToString(), "frame before the unplug");
            Sim.qlsim_inject_can(0, 0x101, 0, null, 0);
            Sim.qlsim_unplug_after(0, 0);
            var received = new List<string>();
            var gone = Check.Throws<AdapterGoneException>(() =>
            {
                while (true)
                {
                    Frame? f = adapter.Receive(TimeSpan.FromSeconds(10));
                    Check.That(f.HasValue, "no time-out before the unplug is seen");
                    received.Add(f.Value.ToString());
                }
            }, "receive after the unplug");
            Check.Equal(2, gone.Result, "result of qlCAN_Recv");
            Check.That(received.Count <= 1 && (received.Count == 0 || received[0] == "101#"), "frames before the end: " + string.Join(",", received));
        }
    }

    // A failed USB read is counted and receiving goes on: the frame after it arrives.
    public static void AFailedReadIsCountedAndReceivingGoesOn()
    {
        Sim.qlsim_reset();
        using (var adapter = new Adapter(0))
        {
            adapter.Init();
            Sim.qlsim_fail("FT_Read", 4, 1);
            Sim.qlsim_inject_can(0, 0x11, 1, new byte[8] { 0x11, 0, 0, 0, 0, 0, 0, 0 }, 0);
            Frame? f = adapter.Receive(TimeSpan.FromSeconds(10));
            Check.Equal("011#11", f?.ToString(), "the frame after the failed read");
            Check.Equal(1L, adapter.FailedReads, "failed reads counted");
            Sim.qlsim_clear_faults();
        }
    }

    public static void BitRatesComeFromTheSharedTable()
    {
        string dir = Path.Combine(Path.GetTempPath(), "qlcan-dotnet-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(dir);
        string table = Path.Combine(dir, "bitrates");
        File.WriteAllText(table, "# test table\n500k = 0x0000001C\n1M=14   # decimal\n");
        string before = Environment.GetEnvironmentVariable(BitrateTable.EnvironmentVariable);
        Environment.SetEnvironmentVariable(BitrateTable.EnvironmentVariable, table);
        try
        {
            Sim.qlsim_reset();
            using (var adapter = new Adapter(0))
            {
                adapter.SetBitrate(500000);
                Sim.qlsim_fw_setup(0, out uint setup, out byte mode);
                Check.Equal(0x1Cu, setup, "set-up value of 500k");
                adapter.SetBitrate(1000000, idMode: 1);
                Sim.qlsim_fw_setup(0, out setup, out mode);
                Check.Equal(14u, setup, "set-up value of 1M");
                Check.Equal((byte)1, mode, "identifier mode");
                var missing = Check.Throws<BitrateTableException>(() => adapter.SetBitrate(125000), "a rate no table has");
                Check.That(missing.Message.Contains(table) && missing.Message.Contains("125000 = 0x..."), missing.Message);
            }
            var broken = new[] { new[] { "500k 0x1C", "no =" }, new[] { "500x = 1", "a bad suffix" },
                                 new[] { "1M = 0x100000000", "above 32 bits" }, new[] { "1M = 1\n1M = 2", "a rate twice" } };
            foreach (string[] line in broken)
                Check.Throws<BitrateTableException>(() => BitrateTable.Parse(line[0], "t"), line[1]);
            Environment.SetEnvironmentVariable(BitrateTable.EnvironmentVariable, Path.Combine(dir, "absent"));
            Check.Throws<BitrateTableException>(() => BitrateTable.Load(), "a named table that is not there");
        }
        finally
        {
            Environment.SetEnvironmentVariable(BitrateTable.EnvironmentVariable, before);
            Directory.Delete(dir, true);
        }
    }

    public static void ServicesAndUsbFamilies()
    {
        Sim.qlsim_reset();
        Sim.qlsim_fw_version_set(0, 2, 5);
        using (var adapter = new Adapter(0))
        {
            adapter.WriteConfig(1, 2, 3, 0xFFFF);
            Check.That(adapter.ReadConfig().SequenceEqual(new ushort[] { 1, 2, 3, 0xFFFF }), "configuration words round trip");
            Check.That(adapter.FirmwareVersion().SequenceEqual(new byte[] { 2, 5 }), "firmware version");
            Check.That(adapter.IsOpen, "open again after the version");
            adapter.Init();
            adapter.WriteMemory(0x10, 0xA5);
            Check.Equal((byte)0xA5, adapter.ReadMemory(0x10), "memory byte");
            Identity id = adapter.ReadIdentity();
            Check.Equal(Native.AdapterDescription, id.Description, "identity description");
            adapter.LatencyTimer = 7;
            Check.Equal((byte)7, adapter.LatencyTimer, "latency timer");
            Check.Throws<ArgumentException>(() => adapter.WriteBuffer(new byte[149]), "a buffer write above 148 bytes");
        }
    }

    static int Main(string[] args)
    {
        Header = args.Length > 0 ? args[0] : "include/qlcan.h";
        int passed = 0, failed = 0;
        foreach (MethodInfo test in typeof(Tests).GetMethods(BindingFlags.Public | BindingFlags.Static)
                                                  .Where(m => m.ReturnType == typeof(void) && m.GetParameters().Length == 0))
        {
            try
            {
                test.Invoke(null, null);
                passed++;
                Console.WriteLine("PASS " + test.Name);
            }
            catch (TargetInvocationException e)
            {
                failed++;
                Console.WriteLine("FAIL " + test.Name + ": " + e.InnerException);
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
