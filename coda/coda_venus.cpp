// The marshalling of every upcall.
