// The file data operations of the log-structured file system.
