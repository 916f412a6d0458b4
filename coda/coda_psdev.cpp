// The vcoda device and coda_call.
