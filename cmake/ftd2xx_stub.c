/* Build-time stand-in for the USB chip driver: linking against it records libftd2xx.so as a
 * needed library of libqlcan.so, so that the loader refuses to load us without the driver.
 * It is never installed or shipped; at run time the real driver (or the simulator) is found. */
int qlcan_ftd2xx_stub;
