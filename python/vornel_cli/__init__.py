"""The vornel command: `vornel serve`, `vornel config` and `vornel module-path`.

  options        the command line and the checks of each value
  locate         Apache, its modules, the vornel module, the version
  checks         pre-flight checks of files, address and application
  configuration  the Apache configuration serve runs and config prints
  server_root    the private server root and the scripts written there
  supervision    Apache in the foreground: output, start, stop, exit status
  watcher        --reload: the imported files, watched for changes
  commands       the three commands and main()
"""

from .commands import main, settle_streams

__all__ = ["main", "settle_streams"]
