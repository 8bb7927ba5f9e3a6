// What the logging application's state print shows of the drive writers' faults.
#pragma once

namespace measure::store {

// Prints one line per writer with an open refusal or lost data; the number of lines printed.
int driveFaultPrint();

}  // namespace measure::store
