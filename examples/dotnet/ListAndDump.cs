// Lists the attached adapters, opens the first and prints the frames on its bus, in the usual
// Linux tools' notation, until COUNT frames came (or forever without COUNT), or Ctrl+C.
//   mcs -r:Qlcan.Net.dll ListAndDump.cs && mono ListAndDump.exe 10      (Windows: ListAndDump.exe 10)
using System;
using Qlcan;

static class ListAndDump
{
    static int Main(string[] args)
    {
        long count = args.Length > 0 ? long.Parse(args[0]) : long.MaxValue;
        var adapters = Adapter.List();
        foreach (string serial in adapters) Console.WriteLine("adapter " + serial);
        if (adapters.Count == 0)
        {
            Console.Error.WriteLine("no adapter attached");
            return 1;
        }
        bool stop = false;
        Console.CancelKeyPress += (sender, e) => { e.Cancel = true; stop = true; };
        using (var adapter = new Adapter(0))
        {
            adapter.Init(0);  // the firmware's set-up value; adapter.SetBitrate(500000) reads the bit-rate table
            try
            {
                for (long n = 0; n < count && !stop;)
                {
                    Frame? frame = adapter.Receive(TimeSpan.FromMilliseconds(200));
                    if (frame == null) continue;
                    Console.WriteLine("(" + frame.Value.Timestamp + " ms) " + adapter.Serial + " " + frame.Value);
                    n++;
                }
            }
            catch (AdapterGoneException e)
            {
                Console.Error.WriteLine(e.Message);
                return 1;
            }
            if (adapter.Dropped > 0) Console.Error.WriteLine(adapter.Dropped + " frames dropped by the library");
        }
        return 0;
    }
}
