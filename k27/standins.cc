// Stand-ins for services whose modules do not exist yet. A command ends the
// run with status 2; any other service fails and says so. None of them
// reports success: the module that builds the real service removes its
// stand-in here and its declaration in services.h. Every service has its
// module now.
