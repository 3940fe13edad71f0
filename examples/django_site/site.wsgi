# vornel serve examples/django_site/site.wsgi --python-path examples/django_site
import os

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "site_pages.settings")

from django.core.wsgi import get_wsgi_application  # noqa: E402

application = get_wsgi_application()
